/*
 * Exports an open coverage database as a directory of static HTML. Directories and viewer assets
 * are written first, then each source file is loaded, rendered and written in turn while also
 * being added to one overview object. The navigation script and the index page are rendered from
 * that object, so they can only follow the loop. A standard exception from any of these steps
 * becomes the error text and a false result.
 */
#include "output/HtmlReportWriter.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "output/HtmlReportInternal.h"

#include <exception>
#include <vector>

namespace Output {

namespace fs = std::filesystem;

bool HtmlReportWriter::Write(std::string& error, Database::CoverageDatabase& database,
                             const std::wstring& outputDirectory, const HtmlReportOptions& options)
{
    error.clear();
    if (!database.IsOpen()) {
        error = "Database not open";
        return false;
    }
    if (outputDirectory.empty()) {
        error = "HTML output directory must not be empty";
        return false;
    }

    try {
        const fs::path out(outputDirectory);
        const fs::path filesDir = out / L"files";
        const fs::path dataDir = out / L"data";
        HtmlReport::PrepareDirectories({filesDir, dataDir});
        HtmlReport::WriteViewerAssets(out);

        // One source page at a time: read, rendered and written before the next.
        const std::vector<Database::FileRecord> files = HtmlReport::ReportFiles(database);
        HtmlReport::ReportOverview overview;
        for (size_t index = 0; index < files.size(); ++index) {
            const HtmlReport::SourcePage page = HtmlReport::LoadSourcePage(database, files[index], index + 1, options);
            overview.Add(page);
            const HtmlReport::RenderedSource rendered = HtmlReport::RenderSourcePage(page, options);
            WriteTextFile(filesDir / Utils::FromUtf8(page.pageName), rendered.page);
            WriteTextFile(dataDir / Utils::FromUtf8(page.dataName), rendered.dataScript);
        }

        WriteTextFile(out / L"navigation.js", HtmlReport::RenderNavigationScript(overview));
        WriteTextFile(out / L"index.html", HtmlReport::RenderIndexPage(overview, options));

        // Pages are numbered from 1 to files.size(), so exporting 3 files over an earlier report
        // of 5 removes the pages numbered 4 and 5. An exception above skips this step and leaves
        // old pages in place.
        RemoveStalePages(filesDir, ".html", files.size());
        RemoveStalePages(dataDir, ".js", files.size());
    } catch (const std::exception& failure) {
        error = std::string("Failed to export HTML report: ") + failure.what();
        return false;
    }
    Log::Info(__func__, "HTML report written to {}", Utils::ToUtf8(outputDirectory));
    return true;
}

} // namespace Output
