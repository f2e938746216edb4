/*
 * Keeps the rows in the order they were added and lays them out only in Write, which goes over
 * them twice: once to find each column's width, once to print. The header is simply the first row,
 * and its length fixes the number of columns.
 */
#include "texttable.h"

#include "printabletext.h"

#include <algorithm>
#include <utility>

namespace qel::tools {

CTextTable::CTextTable(std::vector<std::string> header, std::vector<bool> rightAligned)
    : rightAligned(std::move(rightAligned))
{
    // Must come before the header is moved from below, while its size is still known. Missing
    // marks mean left-aligned.
    this->rightAligned.resize(header.size(), false);
    rows.push_back(CRow{std::move(header), false});
}

void CTextTable::AddRow(std::vector<std::string> cells) { rows.push_back(CRow{std::move(cells), false}); }

void CTextTable::AddLine(std::string line) { rows.push_back(CRow{{std::move(line)}, true}); }

void CTextTable::Write(std::ostream& out) const
{
    std::vector<std::size_t> widths(rightAligned.size(), 0);
    for (const CRow& row : rows) {
        // Lines do not widen columns, and cells beyond the header's are ignored.
        for (std::size_t column = 0; !row.line && column < row.cells.size() && column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], DisplayWidth(row.cells[column]));
        }
    }
    for (const CRow& row : rows) {
        if (row.line) {
            out << row.cells[0] << "\n";
            continue;
        }
        std::string text;
        for (std::size_t column = 0; column < widths.size(); ++column) {
            const std::string cell = column < row.cells.size() ? row.cells[column] : std::string();
            // A cell of width 2 in a column of 5 gets 3 spaces.
            const std::string padding(widths[column] - std::min(widths[column], DisplayWidth(cell)), ' ');
            const bool last = column + 1 == widths.size();
            if (column > 0) {
                text += "  ";
            }
            if (rightAligned[column]) {
                text += padding + cell;
            } else {
                text += last ? cell : cell + padding;
            }
        }
        out << text << "\n";
    }
}

} // namespace qel::tools
