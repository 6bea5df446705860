// The tool catalogue that tools/list answers: names, descriptions written for
// the client's model, and the JSON Schemas of arguments and structured results.

#include "mcp/ToolContext.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

namespace Mcp {

namespace {

using nlohmann::json;
using Properties = std::initializer_list<std::pair<const char*, json>>;

// Takes the type as json rather than a string because JSON Schema allows either one type name or
// an array of names there. nlohmann reads a braced list of string-keyed pairs as an object, which
// is what gives this result its two members. The description is copied, so the pointer need not
// outlive the call.
json Property(json type, const char* description)
{
    return json{{"type", std::move(type)}, {"description", description}};
}

// For members that are present but may hold null. Their names still belong in the required list,
// because null is a value here and not an absence.
json StringOrNull(const char* description)
{
    return Property(json::array({"string", "null"}), description);
}

// Copies the schemas out of the initializer list, whose elements are const and last just for the
// caller's expression, so the result does not depend on it. nlohmann::json keeps object keys
// sorted, so the order written in this file is not the order sent. If a name appears twice, the
// later entry wins.
json PropertyMap(Properties properties)
{
    // Started as an explicit object because a default json is null. A tool without arguments would
    // otherwise get "properties": null, which is not a valid schema.
    json map = json::object();
    for (const auto& [name, schema] : properties)
        map[name] = schema;
    return map;
}

// A top-level schema, or the items schema of an array of objects.
json ObjectSchema(Properties properties, std::initializer_list<const char*> required)
{
    // Started as an explicit array for the same reason: guide and discover pass an empty list,
    // which must come out as [] and not as null. The names are not checked against the properties,
    // so a misspelt one would demand a member that the schema does not describe.
    json names = json::array();
    for (const char* name : required)
        names.push_back(name);
    return json{{"type", "object"}, {"properties", PropertyMap(properties)}, {"required", std::move(names)}};
}

// Items of an array of objects whose members are not required one by one.
json LooseObjectSchema(Properties properties)
{
    // Leaves out "required" altogether, which suits the discover entries, where nearestConfigPath
    // appears just in some cases. Use ObjectSchema when the members are fixed, as the files and
    // code entries do.
    return json{{"type", "object"}, {"properties", PropertyMap(properties)}};
}

// An object nested as a member of another schema. Its required list applies just when the object
// itself is present, so an optional block such as truncation can still promise all of its members.
json ObjectProperty(const char* description, Properties properties, std::initializer_list<const char*> required)
{
    json schema = ObjectSchema(properties, required);
    schema["description"] = description;
    return schema;
}

// The items schema is moved in whole, so it may be a bare type from ItemsOfType or a full object
// schema. Further keywords such as minItems have to be set on the result, as MergeEntry does.
json ArrayProperty(const char* description, json items)
{
    return json{{"type", "array"}, {"description", description}, {"items", std::move(items)}};
}

// An items schema without a description, for elements that the surrounding array's text already
// explains. The one pair still makes an object: "string" gives {"type": "string"}.
json ItemsOfType(const char* type)
{
    return json{{"type", type}};
}

// Shared by files, code and query, which take a coverage session. The tools for runs and close
// describe their ids themselves, because those ids come from run or may be of either kind.
const char* SessionIdDescription = "Session id returned by open_coverage.";

// These numbers reach clients just as words in the descriptions. They are local to this file and
// no "minimum" or "maximum" keyword is written, so changing one changes what the model is told and
// not how an argument is clamped. Keep them equal to the limits the tools apply.
constexpr int FilesLimitMaximum = 100;
constexpr int FilesLimitDefault = 20;
// With these values the max_rows text reads "Clamped to 1-1000; defaults to 200", and the limit of
// files reads "Clamped to 1-100; defaults to 20".
constexpr int QueryRowsMinimum = 1;
constexpr int QueryRowsMaximum = 1000;
constexpr int QueryRowsDefault = 200;

// The common end of the functions below. A tool that declares no structured result leaves
// outputSchema at its default, a null json, and not an empty object, which as a schema would
// accept anything. Here discover, files, code, query and merge pass one.
MCP::ToolInfo Entry(std::string_view name, std::string description, json inputSchema, json outputSchema = json())
{
    MCP::ToolInfo info;
    info.name = Utils::ToStdString(name);
    info.description = std::move(description);
    info.inputSchema = std::move(inputSchema);
    info.outputSchema = std::move(outputSchema);
    return info;
}

// The topic is optional, and leaving it out is a useful call in itself, since the tool then lists
// its subjects. The empty second argument of ObjectSchema is what makes it optional.
MCP::ToolInfo GuideEntry()
{
    // The long texts here are adjacent literals that the compiler joins with nothing in between.
    // Each piece therefore has to carry its own space at the break, or two words run together in
    // what the model reads.
    return Entry("guide",
                 "How to use quarrow well on this project: writing and tuning a .quarrow.yaml, excluding the CRT and "
                 "Windows SDK, baselines for static-library code no test binary links, measuring a whole suite and "
                 "merging it, finding uncovered and dead code, and targets that work in a child process. Call it "
                 "with no topic to see what it covers. Worth reading before the first run - a coverage report built "
                 "on a bad configuration is wrong in ways that look plausible.",
                 ObjectSchema({{"topic", Property("string", "Which subject to explain. Omit to list them.")}}, {}));
}

// Its result feeds two other tools: an executable's path goes to run as the target, and a
// database's path goes to open_coverage. The descriptions say so beside the members, where a model
// choosing its next call will see it.
MCP::ToolInfo DiscoverEntry()
{
    // The required list holds the root, both lists and both totals. The members truncation and
    // nextStep are left out of it, so a client must accept a result without them. The totals count
    // what was found before the cap, so they can be larger than the lists are long.
    json output = ObjectSchema(
        {
            {"root", Property("string", "The directory that was searched.")},
            {"executables",
             ArrayProperty(
                 "Executables found, test-looking ones first.",
                 LooseObjectSchema({
                     {"path", Property("string", "Pass this to run as its target.")},
                     {"fileName", Property("string", "Last path component.")},
                     {"hasCoverageConfig",
                      Property("boolean", "Whether a .quarrow.yaml sits beside it. run refuses a target without "
                                          "one, so false means create that file before running.")},
                     {"looksLikeTest", Property("boolean", "Whether the name suggests a test binary. A hint for "
                                                           "ranking, not a guarantee.")},
                     {"nearestConfigPath",
                      Property("string", "Present when hasCoverageConfig is false but a .quarrow.yaml exists "
                                         "further up the tree. Pass it to run as config_path - quarrow looks for a "
                                         "config only beside the target, so it will not find this one on its own.")},
                 }))},
            {"databases", ArrayProperty("Coverage databases found, newest first. Pass one to open_coverage.",
                                        LooseObjectSchema({
                                            {"path", Property("string", "Pass this to open_coverage.")},
                                            {"fileName", Property("string", "Last path component.")},
                                        }))},
            {"totalExecutables", Property("integer", "How many were found, before the result cap.")},
            {"totalDatabases", Property("integer", "How many were found, before the result cap.")},
            {"truncation", Property("string", "Present only when the lists are a sample rather than everything.")},
            {"nextStep", Property("string", "What to call next.")},
        },
        {"root", "executables", "databases", "totalExecutables", "totalDatabases"});
    // The root argument is optional and its fallback is described in the text alone, with no
    // "default" keyword in the schema. The sentence about .quarrow.yaml repeats what
    // hasCoverageConfig says because a client may read the description without the output schema.
    return Entry("discover",
                 "Find what a coverage run could act on: test executables to measure, and .hitdb coverage databases "
                 "already on disk. Start here when you do not already have a path - every other tool needs one. "
                 "Reports for each executable whether a .quarrow.yaml sits beside it, which run requires.",
                 ObjectSchema({{"root", Property("string", "Directory to search. Defaults to the workspace root this "
                                                           "server was started with, or its working directory.")}},
                              {}),
                 std::move(output));
}

// Declares no output schema, so the description has to say what comes back. It names session_id
// and the tools that take it, which is how the model learns the order: open_coverage first, then
// files, code or query, and close at the end.
MCP::ToolInfo OpenCoverageEntry()
{
    return Entry("open_coverage",
                 "Open a .hitdb coverage database read-only and return a session_id, along with a summary of what "
                 "the database holds. Pass that session_id to the files, code and query tools to inspect the "
                 "coverage it contains, and to close when finished.",
                 ObjectSchema({{"path", Property("string", "Absolute path to the .hitdb coverage database file to "
                                                           "open.")}},
                              {"path"}));
}

// Both narrowing arguments are optional, so session_id alone gives the default ranking. The output
// separates the totals over the whole database, which narrowing does not touch, from the ranked
// list, which it does.
MCP::ToolInfo FilesEntry()
{
    // The text is formatted first so that the limits appear in it as numbers. Passing c_str() on
    // is sound because Property copies the characters into the json value before this string goes
    // out of scope.
    const std::string limitDescription = fmt::format("How many files to return. Clamped to 1-{}; defaults to {}.",
                                                     FilesLimitMaximum, FilesLimitDefault);
    // Argument names are written in snake_case, while the members of structured results mostly use
    // camelCase. Keep to this, because the model copies the names as they appear here.
    json input = ObjectSchema(
        {
            {"session_id", Property("string", SessionIdDescription)},
            {"limit", Property("integer", limitDescription.c_str())},
            {"max_coverage_percent",
             Property("number", "Return only files whose line coverage is at or below this percentage. Clamped to "
                                "0-100; defaults to 100, which filters nothing.")},
        },
        {"session_id"});
    // Three counts differ on purpose. If a database holds 50 files, 30 of them have uncovered
    // lines and 20 are returned, then totalIndexedFiles is 50, filesWithUncoveredLines is 30 and
    // returnedFileCount is 20. The truncation block then repeats 30 and 20 and adds 10 as
    // omittedFileCount. Neither truncation nor warnings is required, so their presence is itself a
    // signal.
    json output = ObjectSchema(
        {
            {"coverageSummary",
             ObjectProperty("Line totals for every file the database indexes, not just the ones returned below - "
                            "limit and max_coverage_percent narrow the ranking, never this.",
                            {
                                {"linesTotal", Property("integer", "Executable lines in the database.")},
                                {"linesCovered", Property("integer", "Executable lines executed at least once.")},
                                {"linesUncovered", Property("integer", "Executable lines never executed.")},
                                {"coveragePercent", Property("number", "linesCovered as a percentage of linesTotal, "
                                                                       "rounded to two decimals.")},
                                {"fileCount", Property("integer", "Files these totals were summed over.")},
                            },
                            {"linesTotal", "linesCovered", "linesUncovered", "coveragePercent", "fileCount"})},
            {"totalIndexedFiles",
             Property("integer", "Files the database holds line coverage for, fully covered ones included.")},
            {"filesWithUncoveredLines",
             Property("integer", "How many of those files have at least one uncovered line - the length of the full "
                                 "ranking, before limit and max_coverage_percent cut it.")},
            {"returnedFileCount", Property("integer", "How many entries `files` below holds.")},
            {"files",
             ArrayProperty(
                 "The ranking, worst first: the file with the most uncovered lines is at index 0.",
                 ObjectSchema(
                     {
                         {"filePath", Property("string", "This database's own key for the file. Pass it to the code "
                                                         "tool verbatim to see what is uncovered in it.")},
                         {"fileName", Property("string", "Last path component of filePath.")},
                         {"linesTotal", Property("integer", "Executable lines in this file.")},
                         {"linesCovered", Property("integer", "Executable lines of this file that ran.")},
                         {"linesUncovered", Property("integer", "Executable lines of this file that never ran - what "
                                                                "the ranking sorts on.")},
                         {"coveragePercent", Property("number", "This file's line coverage, rounded to two "
                                                                "decimals.")},
                         {"totalFunctions",
                          Property("integer", "Functions recorded for this file. 0 means none were recorded - unless "
                                              "warnings says function_coverage could not be read at all.")},
                         {"coveredFunctions", Property("integer", "Of those, the ones hit at least once.")},
                     },
                     {"filePath", "fileName", "linesTotal", "linesCovered", "linesUncovered", "coveragePercent",
                      "totalFunctions", "coveredFunctions"}))},
            {"truncation",
             ObjectProperty("Present only when the ranking was cut short, in which case `files` is a prefix of it "
                            "rather than the whole list.",
                            {
                                {"filesWithUncoveredLines",
                                 Property("integer", "How many files had at least one uncovered line.")},
                                {"returnedFileCount", Property("integer", "How many of them were returned.")},
                                {"omittedFileCount", Property("integer", "The difference: files left out.")},
                                {"reason", Property("string", "Which limit applied and how to see the rest.")},
                            },
                            {"filesWithUncoveredLines", "returnedFileCount", "omittedFileCount", "reason"})},
            {"warnings",
             ArrayProperty("Present only when something could not be read, in which case some counts above are 0 "
                           "because a query failed rather than because there was nothing to count.",
                           ItemsOfType("string"))},
        },
        {"coverageSummary", "totalIndexedFiles", "filesWithUncoveredLines", "returnedFileCount", "files"});
    // Opens with the question the tool answers, as code does too, so that a model can match a
    // user's request to a tool. The need for session_id is stated here as well as in the input
    // schema.
    return Entry("files",
                 "Answer \"which files in this coverage database have the most untested code?\". Ranks the files of "
                 "an open coverage session by uncovered line count, worst first, and returns each file's line and "
                 "function totals as JSON. Requires the session_id that open_coverage returned; limit and "
                 "max_coverage_percent narrow the ranking.",
                 std::move(input), std::move(output));
}

// The second step after files: its file_path is best taken from that ranking's filePath, which is
// the database's own key. Both arguments are required, because the tool works on one file of one
// session.
MCP::ToolInfo CodeEntry()
{
    json input = ObjectSchema(
        {
            {"session_id", Property("string", SessionIdDescription)},
            {"file_path",
             Property("string", "Path of the source file to inspect. A path from the files tool matches exactly; a "
                                "near miss is resolved against the paths this database knows, and the resolved path "
                                "is reported back as matchedPath.")},
        },
        {"session_id", "file_path"});
    // The segment members mirror what BuildUncoveredSegment fills in. The fields reason,
    // contextBefore and contextAfter can be unset there, so they are declared as string or null
    // and stay in the required list. Line numbers are 1-based and endLine is included, so a run of
    // one line has equal start and end.
    json output = ObjectSchema(
        {
            {"requestedPath", Property("string", "The file_path argument, echoed back unchanged.")},
            {"matchedPath",
             Property("string", "The database key the request resolved to. Always reported, so a near miss that was "
                                "resolved to a different file is visible rather than silent.")},
            {"coverage",
             ObjectProperty("This file's own line totals, over its executable lines only.",
                            {
                                {"linesTotal", Property("integer", "Executable lines in this file.")},
                                {"linesCovered", Property("integer", "Executable lines executed at least once.")},
                                {"linesUncovered", Property("integer", "Executable lines never executed.")},
                                {"coveragePercent", Property("number", "linesCovered as a percentage of linesTotal, "
                                                                       "rounded to two decimals.")},
                            },
                            {"linesTotal", "linesCovered", "linesUncovered", "coveragePercent"})},
            {"segments",
             ArrayProperty(
                 "The runs of consecutive uncovered lines, in file order. Empty means nothing is uncovered - unless "
                 "sourceWarning is present, which means the source text could not be read and no segment could be "
                 "built at all.",
                 ObjectSchema(
                     {
                         {"startLine", Property("integer", "First uncovered line of the run, 1-based.")},
                         {"endLine", Property("integer", "Last uncovered line of the run.")},
                         {"code", Property("string", "The uncovered source text itself.")},
                         {"reason", StringOrNull("A guess at why this code never ran, or null when none could be "
                                                 "made.")},
                         {"contextBefore", StringOrNull("Source text just above the run, or null when there is "
                                                        "none.")},
                         {"contextAfter", StringOrNull("Source text just below the run, or null when there is "
                                                       "none.")},
                         {"truncated", Property("boolean", "True when this segment's own code or context hit its "
                                                           "character budget and was shortened.")},
                     },
                     {"startLine", "endLine", "code", "reason", "contextBefore", "contextAfter", "truncated"}))},
            {"sourceWarning",
             Property("string", "Present only when the source text was unreadable or did not line up with the "
                                "recorded coverage. The counts in `coverage` are still real; `segments` is what to "
                                "distrust.")},
            {"truncation",
             ObjectProperty("Present only when segments were left out, in which case `segments` is a prefix of the "
                            "file's uncovered code rather than all of it.",
                            {
                                {"totalSegmentCount", Property("integer", "Uncovered segments this file has.")},
                                {"returnedSegmentCount", Property("integer", "How many of them were returned.")},
                                {"omittedSegmentCount", Property("integer", "The difference: segments left out.")},
                                {"reason", Property("string", "Which limit applied - the per-file segment limit, "
                                                              "this server's response size cap, or both.")},
                            },
                            {"totalSegmentCount", "returnedSegmentCount", "omittedSegmentCount", "reason"})},
        },
        {"requestedPath", "matchedPath", "coverage", "segments"});
    // The description calls the reason a guess because it comes from a text search for keywords
    // near the run and not from control flow. Keep that wording, or a model may report
    // "branch_not_taken" as a fact.
    return Entry("code",
                 "Answer \"what exactly is not covered in this one file?\". Returns the uncovered lines of a single "
                 "source file in an open coverage session as JSON: numbered segments of the real source text, each "
                 "with surrounding context and, where it can be guessed, why the code was never reached. Requires "
                 "the session_id that open_coverage returned and a file_path, best copied from the files tool's "
                 "output.",
                 std::move(input), std::move(output));
}

// The timeout is a parameter because it belongs to the server's settings and not to this file. It
// is used just to word the description, so this function does not enforce it.
MCP::ToolInfo QueryEntry(int64_t timeoutMs)
{
    // Both this limit and the size cap can shorten an answer, so the text mentions the two
    // together. The output schema reports them separately, as rowCapReached and
    // rowsDroppedForSize.
    const std::string rowsDescription =
        fmt::format("How many rows to return. Clamped to {}-{}; defaults to {}. A response is also capped by size, "
                    "and anything either limit drops is reported in the truncation block.",
                    QueryRowsMinimum, QueryRowsMaximum, QueryRowsDefault);
    // The statement is a plain string in the schema. The rules about it, one read-only statement
    // per call, stand in the descriptions, since a JSON Schema type cannot express them.
    json input = ObjectSchema(
        {
            {"session_id", Property("string", SessionIdDescription)},
            {"sql", Property("string", "One read-only SQL statement, such as \"SELECT file_path, COUNT(*) FROM "
                                       "line_coverage GROUP BY file_path\".")},
            {"max_rows", Property("integer", rowsDescription.c_str())},
        },
        {"session_id", "sql"});
    // Rows are declared as arrays without a schema for their cells, because the types depend on
    // the statement and can differ within one column. If 200 rows are read and 150 fit the size
    // cap, returnedRowCount is 150 and rowsDroppedForSize is 50. The flag truncated is required,
    // while the block that explains it comes just when the flag is true. The braces in the blob
    // example are plain text, as this string does not pass through fmt.
    json output = ObjectSchema(
        {
            {"columns", ArrayProperty("The result set's column names, in the order the cells of every row follow.",
                                      ItemsOfType("string"))},
            {"rows", ArrayProperty("One entry per row; each entry is an array of cells positionally matching "
                                   "`columns`. Cell types are whatever the database holds - a number, a string or "
                                   "null - so one column is not necessarily uniform. A blob cell is an object "
                                   "{\"blob\": byteCount}, since its bytes are not text.",
                                   ItemsOfType("array"))},
            {"rowCount", Property("integer", "How many rows `rows` holds.")},
            {"truncated", Property("boolean", "True whenever this answer is incomplete, whichever limit cut it. "
                                              "Never read rowCount as the total while this is true; `truncation` "
                                              "says what happened.")},
            {"truncation",
             ObjectProperty("Present only when truncated is true.",
                            {
                                {"rowCapReached",
                                 Property("boolean", "True when more rows match the statement than max_rows allowed "
                                                     "to be read - so rows exist that this answer never saw.")},
                                {"maxRows", Property("integer", "The row cap this call actually used.")},
                                {"rowsRead", Property("integer", "Rows read before the size cap applied.")},
                                {"returnedRowCount", Property("integer", "Rows that survived into `rows`.")},
                                {"rowsDroppedForSize",
                                 Property("integer", "Rows that were read but dropped to fit the response size "
                                                     "cap.")},
                                {"reason", Property("string", "Which limit applied and how to reach the rest.")},
                            },
                            {"rowCapReached", "maxRows", "rowsRead", "returnedRowCount", "rowsDroppedForSize",
                             "reason"})},
        },
        {"columns", "rows", "rowCount", "truncated"});
    // This description does pass through fmt::format to fill in the timeout, so a literal brace
    // added to it would have to be doubled. With a limit of 5000 it reads "still running after
    // 5000 ms".
    return Entry("query",
                 fmt::format("Answer anything the other tools do not, with read-only SQL over an open coverage "
                             "session's own tables - the ones open_coverage listed for that session. Returns column "
                             "names and typed rows as JSON. Exactly one statement per call; anything that could "
                             "write, ATTACH or run a PRAGMA is rejected. A statement still running after {} ms is "
                             "stopped with an error, so bound recursive CTEs and avoid large cross joins. Requires "
                             "the session_id that open_coverage returned.",
                             timeoutMs),
                 std::move(input), std::move(output));
}

// Accepts coverage sessions and run sessions alike, which is why it words its session_id itself
// instead of using the shared description, whose text names open_coverage alone.
MCP::ToolInfo CloseEntry()
{
    return Entry("close",
                 "Release a session and everything it holds - for a coverage session, the open database handle. "
                 "Takes a session id of either kind. The id names nothing afterwards, so call this when finished "
                 "with a database rather than leaving it open.",
                 ObjectSchema({{"session_id", Property("string", "Id of the session to close, as returned when it "
                                                                 "was opened.")}},
                              {"session_id"}));
}

// The result is a file and not a session. That is why nextStep is among the required members:
// without it a model could look for a session_id that merge does not return.
MCP::ToolInfo MergeEntry()
{
    // Built apart from the rest so that minItems can be added before it is moved into the argument
    // list. After the move the variable must not be used again.
    json inputPaths = ArrayProperty("Paths of at least 2 existing .hitdb files to merge.", ItemsOfType("string"));
    // The one numeric limit in this catalogue that is written as a schema keyword and not just in
    // words, so a validating client can reject a list with fewer than two paths before calling.
    inputPaths["minItems"] = 2;
    // Both paths are required, with no default for the output, because an existing file there is
    // overwritten and the caller has to choose that place knowingly.
    json input = ObjectSchema(
        {
            {"input_paths", std::move(inputPaths)},
            {"output_path",
             Property("string", "Path of the .hitdb file to write. An existing file there is overwritten, so it must "
                                "be neither one of the inputs nor a file an open session is holding.")},
        },
        {"input_paths", "output_path"});
    // All the members are required, so a count that does not apply has to be sent as 0 and not
    // left out. A mergedHitCounts of 0 tells the reader that the inputs shared no blocks. The two
    // remapped counts concern later inputs recorded under another source root, which would
    // otherwise look like separate modules and files.
    json output = ObjectSchema(
        {
            {"outputPath", Property("string", "Path of the merged database that was written.")},
            {"inputDatabases", Property("integer", "How many databases were merged.")},
            {"totalModules", Property("integer", "Modules in the merged database.")},
            {"totalFiles", Property("integer", "Source files in the merged database.")},
            {"totalFunctions", Property("integer", "Functions in the merged database.")},
            {"totalBasicBlocks", Property("integer", "Basic blocks in the merged database.")},
            {"mergedHitCounts",
             Property("integer", "Blocks that appeared in more than one input and had their hit counts summed - how "
                                 "much the inputs actually overlapped.")},
            {"remappedModules",
             Property("integer", "Modules of a later input that are the same build as one merged before, recorded "
                                 "under another source root, and were merged into it.")},
            {"remappedFiles",
             Property("integer", "Source files of a later input matched to one merged before by their path relative "
                                 "to the source root, because another checkout recorded them.")},
            {"nextStep",
             Property("string", "What to do next: the merged file is written but not open, so it has no session_id "
                                "until open_coverage is called with outputPath.")},
        },
        {"outputPath", "inputDatabases", "totalModules", "totalFiles", "totalFunctions", "totalBasicBlocks",
         "mergedHitCounts", "remappedModules", "remappedFiles", "nextStep"});
    return Entry("merge",
                 "Combine the coverage of several .hitdb files into one new database, summing the hit counts of "
                 "blocks they share - the way to get a single picture from several runs. Needs at least 2 input "
                 "paths and writes a new file, which it does not open: pass the output to open_coverage to read it.",
                 std::move(input), std::move(output));
}

// The first of three tools for background runs. It returns before the target has finished, so the
// id it gives is for wait_run and cancel_run, and the coverage session comes later from a
// successful wait.
MCP::ToolInfo RunEntry()
{
    // Just the target is required. The other descriptions state what happens when an argument is
    // left out, because the schema has no "default" keyword: the config beside the target, a
    // temporary output path, and no instrumentation of child processes.
    json input = ObjectSchema(
        {
            {"target", Property("string", "Path to the test executable to measure.")},
            {"target_arguments",
             ArrayProperty("Arguments passed to the target, after quarrow's own.", ItemsOfType("string"))},
            {"follow_children",
             Property("boolean", "Instrument processes the target spawns, and theirs in turn. Needed when the target "
                                 "is a launcher - a script host, a shell, a test runner that spawns the real work - "
                                 "because otherwise only the launcher is measured. Off by default: every child is "
                                 "instrumented, so a target that shells out repeatedly pays for each one.")},
            {"config_path", Property("string", "Path to a .quarrow.yaml. Defaults to the one beside the target.")},
            {"output_path", Property("string", "Where to write the .hitdb. Defaults to a temporary path.")},
        },
        {"target"});
    // No output schema is passed, here or for the two tools that follow. What a run reports is
    // therefore described in prose alone, and a change to it has to be made in these texts.
    return Entry("run",
                 "Measure coverage by running a test executable under quarrow. Returns a run session_id immediately "
                 "- the run continues in the background. Call wait_run with that id to wait for it; a successful "
                 "wait opens the coverage it produced and hands back a hitdb session, so no path has to be carried "
                 "by hand.",
                 std::move(input));
}

// Its description has to make clear that an expired wait is a normal answer. A model that took it
// for a failure might cancel or restart a run that is still working.
MCP::ToolInfo WaitRunEntry()
{
    // The 30 seconds are written into the text by hand, unlike the limits of files and query, so a
    // change of the real limit has to be repeated here. A caller that needs about 90 seconds calls
    // at least three times with the same session_id.
    json input = ObjectSchema(
        {
            {"session_id", Property("string", "The run session id that run returned.")},
            {"timeout_seconds",
             Property("integer", "How long to wait, in seconds. This server waits at most 30 seconds per call however "
                                 "large a value is given, and 30 is also the default, because it answers nothing "
                                 "else while waiting - including cancel_run - so a longer wait is served by calling "
                                 "again. An expired wait is not a failure: the run continues.")},
        },
        {"session_id"});
    return Entry("wait_run",
                 "Wait for a run to finish, for a bounded time. Reports quarrow's exit code and what it means, the "
                 "target's captured output, and - on success - a hitdb session_id for the coverage the run "
                 "produced. An expired wait leaves the run going; call it again.",
                 std::move(input));
}

// The capitals and the reason are there for the model: stopping a run and then trying to open its
// database cannot work, since the database is written after the target completes. Keep the warning
// in the description, which is read before the tool is chosen.
MCP::ToolInfo CancelRunEntry()
{
    return Entry("cancel_run",
                 "Stop a run. This DESTROYS the run's coverage: quarrow writes its database only after the target "
                 "has run to completion, so a cancelled run leaves nothing to open.",
                 ObjectSchema({{"session_id", Property("string", "The run session id to stop.")}}, {"session_id"}));
}

} // namespace

// Builds the whole catalogue anew on each call and returns it by value, so callers share no state.
// The entries keep this order, with guide and discover first because they need no path or session.
// A new tool has to be added here as well as given its own function, or the list will not contain
// it.
std::vector<MCP::ToolInfo> ToolContext::ListTools() const
{
    std::vector<MCP::ToolInfo> tools;
    // Matches the eleven entries below. A wrong number would do no harm beyond a further
    // allocation or some spare room.
    tools.reserve(11);
    tools.push_back(GuideEntry());
    tools.push_back(DiscoverEntry());
    tools.push_back(OpenCoverageEntry());
    tools.push_back(FilesEntry());
    tools.push_back(CodeEntry());
    // The one entry that depends on the context: it quotes the configured timeout, so that the
    // text follows the setting.
    tools.push_back(QueryEntry(queryLimits_.timeoutMs));
    tools.push_back(CloseEntry());
    tools.push_back(MergeEntry());
    tools.push_back(RunEntry());
    tools.push_back(WaitRunEntry());
    tools.push_back(CancelRunEntry());
    return tools;
}

} // namespace Mcp
