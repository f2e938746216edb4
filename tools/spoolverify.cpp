/*
 * Reads through a spool's old-layout files and its log segments, and gathers what it finds in one
 * CVerifyReport. VerifySpool opens the spool, walks the old files, then lists the log and checks
 * its segments one at a time, adding to the same report throughout. Bad contents become findings,
 * while places that could not be looked at become problems, so a single failure need not end the
 * run. The two writers turn the finished report into text or JSON.
 */
#include "spoolverify.h"

#include "jsontext.h"
#include "logsegments.h"
#include "printabletext.h"

#include "messaging/spool/legacyfile.h"
#include "messaging/spool/segmentfiles.h"
#include "messaging/spool/segmentreader.h"
#include "messaging/spool/spoolnames.h"
#include "messaging/spool/spoolwalk.h"
#include "textconversion.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qel::tools {

namespace {

// Why the old layout's file `name` of `folder` under `destination` could not
// be delivered as it is; empty if it could (or it is gone).
std::string OldFileProblem(const std::string& destination, int folder, const std::string& name)
{
    // The checks run in order and the first to fail gives the reason. An exception becomes the
    // reason too, so one bad file does not stop the walk.
    try {
        std::u16string path;
        if (!platform::Utf8ToUtf16(destination, path)) {
            return "the name of its destination's folder is not valid UTF-8";
        }
        // The resulting path is not used; the call matters here only if it throws.
        messaging::DestinationPath(path);
        if (!messaging::ReplyAddressOf(name)) {
            return "the reply address in its name is not percent-encoded UTF-8";
        }
        // No data means the file has gone since its folder was listed, which is not a problem.
        const std::optional<std::string> data = messaging::ReadLegacyFile(folder, name);
        std::u16string contents;
        if (data && !platform::Utf8ToUtf16(*data, contents)) {
            return "it is not valid UTF-8";
        }
    } catch (const std::exception& problem) {
        return problem.what();
    }
    return std::string();
}

void VerifyOldFiles(int root, CVerifyReport& report)
{
    messaging::CSpoolVisitor visitor;
    visitor.messages = [&](const std::string& destination, messaging::CMessageFolder kind, int held,
                           const std::vector<messaging::CFolderEntry>& entries) {
        // Files in the other message folders are neither counted nor checked.
        if (kind != messaging::CMessageFolder::fresh && kind != messaging::CMessageFolder::claimed) {
            return;
        }
        for (const messaging::CFolderEntry& entry : entries) {
            ++report.files;
            const std::string problem = OldFileProblem(destination, held, entry.name);
            if (!problem.empty()) {
                report.findings.push_back(CVerifyFinding{
                    destination, std::string(messaging::MessageFolderName(kind)) + "/" + entry.name, std::nullopt, 0,
                    problem});
            }
        }
    };
    visitor.stray = [&](const std::string& path, const std::string& why) {
        report.problems.push_back(report.folder + "/" + path + " " + why);
    };
    messaging::WalkSpool(root, visitor);
}

void VerifySegment(const CLogSegment& segment, CVerifyReport& report)
{
    const std::string file = std::string("log/") + segment.name;
    // An empty offset makes the finding one about the whole segment, with size 0.
    const auto find = [&](std::optional<std::uint64_t> offset, std::uint64_t size, const std::string& reason) {
        report.findings.push_back(CVerifyFinding{segment.destination, file, offset, size, reason});
    };
    const messaging::CSegmentOpening opening =
        messaging::OpenSegment(segment.log->Get(), segment.name, false, segment.shown);
    // A segment that went away after the listing is neither reported nor counted.
    if (opening.state == messaging::CSegmentOpening::CState::gone) {
        return;
    }
    // The whole file is one finding, and returning here keeps it out of the count of segments
    // read.
    if (opening.state == messaging::CSegmentOpening::CState::refused) {
        find(std::nullopt, 0, opening.reason);
        return;
    }
    ++report.segments;
    const auto size = static_cast<std::uint64_t>(opening.info.st_size);
    // Reading starts at the checkpoint, so the records before it do not enter the count.
    messaging::CSegmentReader reader(opening.file, CheckpointOffset(segment, report.problems), segment.shown);
    try {
        // Emptiness is a finding only once the writer is gone, as a live one may still add its
        // first record.
        if (size == 0 && reader.WriterGone()) {
            find(std::nullopt, 0, "it is empty");
        }
        while (true) {
            const messaging::CSegmentItem item = reader.Next();
            // This is a single pass, so an item that says to wait ends it just as the end does.
            if (item.kind == messaging::CSegmentItem::CKind::end || item.kind == messaging::CSegmentItem::CKind::wait) {
                break;
            }
            // Damage is not counted as a record, and reading goes on after it, so one segment can
            // give several findings.
            if (item.kind == messaging::CSegmentItem::CKind::damage) {
                find(item.offset, item.size, messaging::SegmentDamageText(item.damage));
                continue;
            }
            ++report.records;
            std::u16string text;
            // The converted text is thrown away; only whether the conversion succeeds matters. A
            // record failing here is still in the count of records, and gives one finding even if
            // both fields are bad.
            if (!platform::Utf8ToUtf16(item.fields.replyAddress, text) ||
                !platform::Utf8ToUtf16(item.fields.document, text)) {
                find(item.offset, item.size, "its document or reply address is not valid UTF-8");
            }
        }
    } catch (const std::runtime_error& problem) {
        // Findings made before the failure stay in the report, and the file is still closed below.
        report.problems.push_back(problem.what());
    }
    close(opening.file);
}

std::string Where(const std::string& folder, const CVerifyFinding& finding)
{
    // Offset 128 and size 64 in log/a.seg of destination d give "<folder>/d/log/a.seg at offset
    // 128 (64 bytes)".
    std::string where = folder + "/" + finding.destination + "/" + finding.file;
    if (finding.offset) {
        where += " at offset " + std::to_string(*finding.offset) + " (" + std::to_string(finding.size) + " bytes)";
    }
    return where;
}

} // namespace

CVerifyReport VerifySpool(messaging::CFileSpool& spool)
{
    CVerifyReport report;
    report.folder = spool.Folder();
    if (!spool.OpenExisting()) {
        std::error_code error;
        // The link itself is looked at, not its target, so a dangling link counts as existing.
        report.exists = std::filesystem::exists(std::filesystem::symlink_status(spool.Folder(), error));
        return report;
    }
    report.exists = true;
    const messaging::CFolder root = messaging::OpenSpoolRoot(spool.Folder(), false);
    if (!root.IsOpen()) {
        return report;
    }
    VerifyOldFiles(root.Get(), report);
    const CLogListing listing = ListLog(root.Get(), spool.Folder());
    report.problems.insert(report.problems.end(), listing.problems.begin(), listing.problems.end());
    for (const CLogListing::CForeign& foreign : listing.foreign) {
        // These come with their reason from the listing and are never opened here, so they do not
        // add to the segments read.
        report.findings.push_back(
            CVerifyFinding{foreign.destination, "log/" + foreign.name, std::nullopt, 0, foreign.reason});
    }
    for (const CLogSegment& segment : listing.segments) {
        // Caught per segment, so that the remaining ones are still checked.
        try {
            VerifySegment(segment, report);
        } catch (const std::runtime_error& problem) {
            report.problems.push_back(problem.what());
        }
    }
    return report;
}

void WriteVerifyText(std::ostream& out, const CVerifyReport& report)
{
    for (const CVerifyFinding& finding : report.findings) {
        out << PrintableText(Where(report.folder, finding)) << ": " << PrintableText(finding.reason) << "\n";
    }
    out << "spool " << PrintableText(report.folder) << ": " << report.records << " records in " << report.segments
        << " segments and " << report.files << " files of the old layout checked; ";
    // Only findings decide this wording; the report's problems and its exists flag do not show in
    // the text, only in the JSON.
    if (report.findings.empty()) {
        out << "nothing would be set aside\n";
    } else {
        out << report.findings.size() << " would be set aside (nothing was moved)\n";
    }
}

void WriteVerifyJson(std::ostream& out, const CVerifyReport& report)
{
    std::string json = "{\"spool\":" + JsonString(report.folder) + ",\"exists\":" + (report.exists ? "true" : "false") +
                       ",\"records\":" + std::to_string(report.records) + ",\"segments\":" +
                       std::to_string(report.segments) + ",\"files\":" + std::to_string(report.files) +
                       ",\"setAside\":[";
    for (std::size_t i = 0; i < report.findings.size(); ++i) {
        const CVerifyFinding& finding = report.findings[i];
        // A null offset marks a finding about a whole file, which keeps it distinct from damage at
        // offset 0.
        json += std::string(i > 0 ? "," : "") + "{\"destination\":" + JsonString(finding.destination) +
                ",\"file\":" + JsonString(finding.file) + ",\"offset\":" +
                (finding.offset ? std::to_string(*finding.offset) : std::string("null")) +
                ",\"size\":" + std::to_string(finding.size) + ",\"reason\":" + JsonString(finding.reason) + "}";
    }
    json += "],\"problems\":[";
    for (std::size_t i = 0; i < report.problems.size(); ++i) {
        json += (i > 0 ? "," : "") + JsonString(report.problems[i]);
    }
    out << json << "]}\n";
}

} // namespace qel::tools
