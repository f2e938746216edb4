// Rows of text laid out in aligned columns, for the tools' readable output.
#ifndef QEL_TOOLS_TEXTTABLE_H
#define QEL_TOOLS_TEXTTABLE_H

#include <ostream>
#include <string>
#include <vector>

namespace qel::tools {

class CTextTable {
public:
    // The header names the columns; the columns marked in `rightAligned`
    // (numbers) are aligned to the right. Cells are printable texts.
    explicit CTextTable(std::vector<std::string> header, std::vector<bool> rightAligned = {});

    void AddRow(std::vector<std::string> cells);
    // A line of its own between the rows, outside the columns.
    void AddLine(std::string line);

    // Columns two spaces apart; the last column is not padded.
    void Write(std::ostream& out) const;

private:
    struct CRow {
        std::vector<std::string> cells;
        bool line = false;
    };
    std::vector<bool> rightAligned;
    std::vector<CRow> rows;
};

} // namespace qel::tools

#endif
