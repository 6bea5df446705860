// The guide tool: built-in documentation for the assistant driving the
// server, eight Markdown topics compiled into the program.

#include "mcp/ToolContext.h"

#include <fmt/format.h>

namespace Mcp {

namespace {

// Serves the built-in manual: Markdown texts held as string constants, a table that gives each one
// a name and a summary, and a handler that looks them up. ToolContext::Guide returns an index when
// no topic is given, the text of a known topic, or an error naming the valid ones. The texts are
// sent exactly as written, line breaks included, and nothing here checks them against the
// program's behaviour. A change to a tool, an argument, a message or a limit that they mention
// must therefore be repeated here by hand.
constexpr std::string_view WorkflowBody = R"GUIDE(# The whole loop

For a project you have not measured before:

1. **`discover`** - find the test binaries and any coverage already on disk. Check
   `hasCoverageConfig`; where it is false, use `nearestConfigPath`.
2. **Get the config right before measuring anything.** See the `config` and `excludes` topics. A
   run against a bad config produces a report that is wrong in a way that looks plausible, which
   costs more than the minute it takes to check.
3. **Decide whether you need a baseline.** If the code you care about lives in a static library
   that the test binaries only partly link, you do - see `baseline`. If it lives in a DLL, select
   the DLL under `modules:` - see `libraries`.
4. **Run the suite and merge** - see `merging`.
5. **Work the ranking down** - see `uncovered`.

Then, per change: rebuild, run the affected test binary alone, and read `code` on the file you
changed. Merging matters when reporting on the whole project; it is wasted effort in a tight loop.

## Things that mislead

**quarrow's exit code is not the target's.** A successful run means quarrow measured the target and
wrote a database. The tests may all have failed. Read `outputLines` for what the target reported.

**Cancelling a run destroys its coverage entirely.** The database is written only after the target
runs to completion, so a cancelled run leaves nothing - not partial results.

**A missing file is not a covered file.** See the trap at the end of the `uncovered` topic.)GUIDE";

constexpr std::string_view ConfigBody = R"GUIDE(# Writing a .quarrow.yaml

quarrow will not run without a settings file. It looks for `.quarrow.yaml` only beside the target
executable - not in the directories above it - so in a repository that keeps the file at its root,
pass that file to `run` as `config_path`. This is why `discover` reports `nearestConfigPath`.

## The shape

```yaml
version: 1
source_root: .            # paths in the report are resolved against this
baseline: []
coverage:
  default:
    files:
      include: ["src/**/*.cpp", "src/**/*.h"]
      exclude: ["**/Windows Kits/**"]
    functions:
      include: ["*"]
      exclude: ["__scrt_*"]
    modules:
      include: []
  targets: []             # per-executable overrides
settings:
  log_level: info
  follow_children: false
```

## The rules that actually bite

**Exclude always wins over include.** Every include pattern is tested first; then any exclude match
removes the file. A subtree of an excluded directory cannot be included again.

**No include patterns means everything is included.** `"*"` says the same thing explicitly.

**`*` stops at a path separator, `**` crosses them.** `src/*.cpp` does not match a file one
directory deeper. This is the most common reason a configuration silently measures nothing.

**Patterns cost per source file, not per function.** A long exclude list is cheap.

**`include` adds files the debug information never mentioned.** They show as 0% covered, which makes
sources that were never linked visible - and a too-broad include makes a report look worse than it is.

**Per-target overrides.** A `targets:` entry names its `target`, a `type` of `override` or `extend`,
and its own `files:`. `extend` adds to the default lists; `override` replaces them, excludes
included - so an override must restate the system excludes.

## Getting it right the first time

Run once, then call `files`. A wrong configuration shows in one of two ways: hundreds of files you
do not recognise (the excludes are missing - see `excludes`), or a handful of files and none of your
own (an include used `*` where `**` was needed, or the patterns are not relative to `source_root`).
Fix the configuration and run again before reading any percentage: a figure from a wrong
configuration is not a rough answer, it is an answer to a different question.)GUIDE";

constexpr std::string_view ExcludesBody = R"GUIDE(# Excluding SDK, CRT and other external code

An unfiltered run reports hundreds of files you did not write. The CRT, the STL, the UCRT and the
Windows SDK are compiled into your executable, and their PDBs carry paths from Microsoft's build
machines. Those paths do not exist on your disk, so `code` cannot read them either.

## The list that works

```yaml
coverage:
  default:
    files:
      exclude:
        - "**/Windows Kits/**"            # Windows SDK, installed path
        - "**/VC/Tools/MSVC/**"           # MSVC toolchain, installed path
        - "**/vctools/crt/**"             # CRT runtime and start-up
        - "**/vctools/langapi/**"
        - "**/stl/inc/**"                 # STL headers
        - "**/stl/src/**"                 # STL source
        - "**/minkernel/crts/ucrt/**"     # Universal CRT
        - "**/minkernel/crts/crtw32/**"   # legacy CRT
        - "**/onecore/**"                 # SDK internals
        - "**/ExternalAPIs/**"            # SDK headers in shipped PDBs
        - "**/binaries/amd64ret/inc/**"   # SDK headers in shipped PDBs
        - "build/**/_deps/**"             # CMake FetchContent dependencies
        - "**/vcpkg_installed/**"         # vcpkg dependencies
        - "src/**/*Tests.cpp"             # the tests themselves
```

The vcpkg entry matters more than it looks: header-only libraries are instantiated into your own
binaries and carry your build tree's paths. In quarrow's own measurement one formatting-library
header alone held 1108 uncovered lines and the top four places of the ranking; excluding it moved
the figure from 45.99% over 195 files to 64.49% over 91.

The Microsoft patterns match paths of the build agents of Microsoft's release process, which no
list based on your own install layout would catch.

## Excluding test code

`src/**/*Tests.cpp` keeps the test files out of their own report. That is a judgement call:
including them inflates the coverage figure, excluding them hides dead test helpers.

## Functions

```yaml
    functions:
      exclude:
        - "__scrt_*"               # CRT start-up
        - "_RTC_*"                 # runtime checks
        - "__security_*"           # stack cookie machinery
        - "__GSHandler*"
        - "__empty_global_delete"
```

Function patterns are fully qualified names or wildcards.

## How to tell you are done

After a run, every path in the top twenty of `files` should be one you recognise. A source that
`code` cannot read from disk belongs in the exclude list.)GUIDE";

// The point to preserve is the denominator. Suppose a library has 100 functions, the tests link 40
// of them and run 30: without a baseline the report says 30 of 40, or 75%; with one it says 30 of
// 100, or 30%. The baseline adds the 60 missing functions with zero hits and takes no hits away.
// The refusal message is quoted word for word so that a reader can recognise it, which holds only
// while the program prints the same text. In the sample figures, 1532 functions with 1169 never
// hit leave 363 that ran.
constexpr std::string_view BaselineBody = R"GUIDE(# Baselines, static libraries and base symbols

## What is already handled

The target binary is analysed before it runs, so functions and lines that never execute still
appear, with zero hits, without any baseline. In a representative quarrow database 1532 functions
were recorded and 1169 of them were never hit.

## What needs a baseline

Code compiled into a binary that the run never loads. The typical case is a static library that
the unit-test binaries link only in part: whatever no test binary links is absent from the
database, not 0% covered. A report built only from what ran therefore overstates the coverage
of such a library: its untested functions are simply missing from the denominator.

`baseline:` lists binaries that are analysed without being run. Each is analysed into a temporary
database with zero hits, which is merged into the run's result:

```yaml
baseline:
  - "build/RelWithDebInfo/bin/quarrow.exe"
```

quarrow measures itself this way: its own executable is the baseline, and the unit-test binaries
are what runs. Every function the executable links appears in the merged result, and the tests add
their hits on top of the zero counts of the baseline.

## Two things to know

**A baseline needs an output path.** Without one the run is refused with "Configuration contains
baseline entries, but no --output path was provided".

**Each baseline costs a full analysis** - tens of seconds for a large executable. Baselines belong
in the configuration of whole-suite runs, not of the quick run after each change. Keep a second,
smaller configuration without them for the tight loop of rebuilding and re-running one test binary.

## Per-target baselines

`targets:` entries carry their own `baseline:` lists, with the same `extend` / `override` rules as
their `files:`: `extend` adds to the default baseline, `override` replaces it. Use a per-target
baseline when only one test binary exercises a library, so that the other runs of the suite do not
pay for its analysis.)GUIDE";

// The order of the steps matters. A database is written only after its target has finished, as the
// workflow topic explains, so merge has to come after wait_run has reported finished for each run.
// The limit of 8 runs and the wait of 30 seconds are plain text rather than values formatted from
// constants, so they do not follow a change in the server. The warning about mixed configurations
// concerns the denominator: if one run excludes a file and another includes it, the merged total
// holds that file's lines from the second run alone.
constexpr std::string_view MergingBody = R"GUIDE(# Measuring a whole suite and merging the results

One `run` measures one executable. A suite is several runs and one merge.

## The sequence

1. `discover` - note `nearestConfigPath`, and pass it as `config_path` wherever `hasCoverageConfig`
   is false.
2. `run` each test binary, each with its own `output_path` - or with none, and the server names the
   file after the run, so runs never overwrite each other. Runs are concurrent, up to 8 at once.
3. `wait_run` each until it has `finished`. Each call waits at most 30 seconds and returns with
   `stillRunning` when the run goes on, so poll.
4. `merge` the output paths into one new `.hitdb`.
5. `open_coverage` the merged file.

## What merge does

- Hit counts of blocks present in several inputs are summed.
- The inputs must be databases this build can open.
- `merge` refuses an output path that is not a `.hitdb`, is one of its inputs, or is held open by a
  session.
- Inputs from other checkouts combine: files are matched by their path relative to each run's
  `source_root` (`remappedFiles` counts them).
- Different builds of one module - for example the x64 and ARM64 builds - are kept side by side, and
  the lines of the sources they share add up.

## The mistake worth avoiding

Never merge databases produced with different configurations. The include and exclude lists decide
which files a database holds, so the denominator would depend on which run happened to see a file.
Use one configuration for the whole suite and pass it as `config_path` to every run. If the
configuration has to change, measure the whole suite again rather than merging old and new runs.

## Integration tests

A project's own integration suites often run under a separate test framework that this server
cannot drive. Their test binary, which runs the program on the integration targets, can still be
measured with `run` - its `targets:` entry follows it into the child - and merged with the
unit-test runs.)GUIDE";

// Field names such as linesUncovered, filesWithUncoveredLines and totalIndexedFiles are those
// ToolContext::Files writes, so renaming one there makes this topic wrong. The queries depend on
// SQLite's habits: a comparison yields 0 or 1, so SUM(hit_count = 0) counts the functions that
// never ran, and HAVING may use the alias never_hit. The CAST in the last query is needed because
// dividing two integers drops the fraction: 30 unreached of 40 lines would give 0 instead of 0.75,
// and nearly every file would tie.
constexpr std::string_view UncoveredBody = R"GUIDE(# Finding uncovered and dead code systematically

Work down, not across: the ranking first, then one file, then the exact lines.

A file with many uncovered lines is not automatically the most important one, but the ranking
tells you where the untested code is, and it is cheap to ask for again after every run.

## 1. Rank the files

`files` returns the files worst first, by uncovered lines, with `linesUncovered`, `coveragePercent`
and each file's function totals. `max_coverage_percent` narrows it to files below a threshold.
Compare `filesWithUncoveredLines` with `totalIndexedFiles`: a large gap means the work is
concentrated in a few files.

## 2. Read the uncovered code

`code` takes a `filePath` from the `files` output and returns the uncovered segments with their
context and an inferred reason - an untaken branch, an exception path. A `sourceWarning` means the
source is not on this machine, and the file belongs in the exclude list.

## 3. Find dead code with SQL

A function that is never called is dead; an unreached line in a live function is merely uncovered.

Functions never executed:

```sql
SELECT file_path, function_name, start_line, end_line
FROM function_coverage
WHERE hit_count = 0
ORDER BY file_path, start_line;
```

Files where no function ran at all:

```sql
SELECT file_path, SUM(hit_count = 0) AS never_hit
FROM function_coverage
GROUP BY file_path
HAVING never_hit = COUNT(*)
ORDER BY never_hit DESC;
```

The share of each file that never ran:

```sql
SELECT file_path,
       SUM(execution_count = 0) AS unreached,
       COUNT(*) AS executable
FROM line_coverage
WHERE is_executable = 1
GROUP BY file_path
ORDER BY CAST(SUM(execution_count = 0) AS REAL) / COUNT(*) DESC;
```

`query` is read-only: writes and `ATTACH` are refused.

## The trap

A function that is absent from the database is unmeasured, not covered. Check that a module appears
in `files` before calling it covered; if it does not, it needs a baseline. The same holds for a
source file: one that no module's debug information mentions is absent, not 100% covered.)GUIDE";

// The setting is described here as a command-line flag, a YAML key and an environment variable.
// The key follow_children also appears in the config sample and in the libraries topic, so a new
// name has to be carried through all three texts. The quoted messages and the exit code 2 help a
// reader tell a launcher without symbols from a run that measured nothing. The timings are fixed
// prose and show why cost grows with the number of children: each followed process is analysed
// again, even when the binary is the same.
constexpr std::string_view ChildrenBody = R"GUIDE(# Targets that do their work in a child process

quarrow instruments the process it launches. When that process is a launcher - a script host, a
shim, a test runner that re-executes itself, a harness - the real work happens somewhere it does
not look by default.

`--follow-children` instruments the processes the target spawns, and theirs in turn. So does
`follow_children: true` under `settings:`, or QUARROW_FOLLOW_CHILDREN in the environment; any of
them turns it on, and the command line and the environment take precedence over the YAML. A
`targets:` entry can carry the setting on its own, for one executable.

## When you need it

- A test runner that forks per test case.
- A target launched through `cmd.exe /c`.
- Anything whose interesting code runs in a process it starts.

## When to leave it off

Every child is instrumented, and each one costs.

## What a followed child costs

Each followed process is analysed on its own, even when it is the same binary as the last one. The
file decision is made once per source file, so a binary of fifty thousand functions costs about
half a second of analysis in a debug build. Before that step was memoised it took seventeen seconds,
and a suite that spawned quarrow thirty times spent ten minutes in it. A launcher that starts a
large binary many times spends most of its run in analysis; only starting fewer children helps.

## A launcher without symbols

With `--follow-children`, a root with no symbols of its own (`ctest.exe`, `cmd.exe`, a Python
console script, a shim) runs unmeasured while the processes it starts are measured:

```
quarrow --follow-children ctest.exe --test-dir build
```

Without the flag such a root stops at "Failed to initialize coverage tracker - no functions to
track" (unless `modules:` selects libraries), and when neither the children nor a selected library
had anything to track, the run exits with code 2 and says "Nothing was measured". To measure quarrow itself, make it
the child of an outer quarrow with `--follow-children`.

## Telling which case you are in

Run once without the flag and read `files`. Only the launcher's own sources, or a nearly empty
report while the target plainly did its work, means the work happened elsewhere.)GUIDE";

constexpr std::string_view LibrariesBody = R"GUIDE(# Code that lives in a DLL

By default only the launched executable is instrumented. Code in a DLL your tests link, a plug-in
loaded with `LoadLibrary`, or a Python extension (`.pyd`) runs unmeasured. Select libraries under
`modules:`:

```yaml
coverage:
  default:
    modules:
      include: ["mylib*.dll", "plugins/**/*.dll"]
      exclude: ["mylib-thirdparty.dll"]
    files:
      include: ["src/**/*.cpp"]
```

## The rules

**Libraries are opt-in.** An empty or missing `modules: include:` selects none. Exclude wins over
include.

**Patterns match the DLL's full path, like file patterns.** Without a "/" a pattern matches the file
name in any directory; with one it is relative to the settings file's directory, and one that
begins with "./" or "../" is a path from there ("./mylib.dll" is the DLL beside the settings file).
Matching ignores case. A pattern that matched no library the run loaded is named in a warning when
the run ends.

**`files:` still decides which code is measured.** A library contributes only the functions whose
source files pass the file patterns. A library without a PDB, or with all of its sources excluded,
stays un-instrumented and says so in the log. Including "*.dll" is safe, but slower.

**Both kinds of load are covered.** An imported library is instrumented when the loader maps it,
before any of its code - `DllMain` included - runs; one loaded later with `LoadLibrary` at that
point. A library unloaded before exit keeps its coverage. Each library is its own module in the
database.

**Per target, `modules:` extends or overrides** like `files:`:

```yaml
  targets:
    - target: plugin_tests.exe
      type: extend
      modules:
        include: ["myplugin.dll"]
```

With `follow_children`, the same selection applies to every followed process.

## A host that is not yours

When `modules:` selects libraries, an executable with nothing to track itself - a test host,
`python.exe`, another vendor's application loading your plug-in - runs un-instrumented and only the
libraries are measured, where the run would otherwise be refused.

## Libraries that are never loaded

A library the run never loads is absent, not uncovered. List it under `baseline:` to count it at
0%.)GUIDE";

} // namespace

// The table is built on the first call and lives until the program ends; C++ makes that first
// construction happen once even when several threads call together. It is const and is not changed
// afterwards, so references and pointers to its entries stay valid.
const std::vector<GuideTopic>& GuideTopics()
{
    // The index lists topics in this order, which is why workflow, marked as the place to start,
    // comes first. The index and the list in the error message are both generated from this table,
    // so a new topic needs only its text and an entry here. The names are also cited inside the
    // texts, for example baseline, merging and uncovered in the workflow topic; renaming an entry
    // without changing those citations sends the reader to a topic that cannot be found.
    static const std::vector<GuideTopic> topics = {
        {"workflow", "The whole loop, and the things that mislead. Start here.", WorkflowBody},
        {"config", "Writing a .quarrow.yaml, and the pattern rules that actually bite.", ConfigBody},
        {"excludes", "Keeping the CRT, STL and Windows SDK out of the report.", ExcludesBody},
        {"baseline", "Static libraries, base symbols, and code no test binary links.", BaselineBody},
        {"merging", "Measuring a suite: several runs, one merged database.", MergingBody},
        {"uncovered", "Finding uncovered and dead code systematically, with SQL.", UncoveredBody},
        {"children", "Targets whose real work happens in a child process.", ChildrenBody},
        {"libraries", "Measuring code in DLLs: selecting shared libraries under modules:.", LibrariesBody},
    };
    return topics;
}

// The match is exact and respects case, so "Config" does not find "config". Null means there is no
// such topic, and the caller must test for it. A found pointer refers to the shared table and must
// not be deleted.
const GuideTopic* FindGuideTopic(std::string_view topic)
{
    // Iterates by reference because the address of the entry is returned; the address of a copy
    // would be invalid once the loop moved on.
    for (const GuideTopic& entry : GuideTopics()) {
        if (entry.name == topic)
            return &entry;
    }
    return nullptr;
}

// Works from its arguments and the topic table alone, without a coverage session, so it can answer
// before anything has been measured.
MCP::ToolExecutorResult ToolContext::Guide(const nlohmann::json& arguments)
{
    const std::optional<std::string> topic = GetStringArgument(arguments, "topic");
    // No topic is a normal request and gives the index, not an error. Each entry becomes one
    // Markdown bullet with the name in bold code style, followed by its summary.
    if (!topic) {
        std::string index = "# quarrow guide\n\nCall `guide` again with one of these as `topic`.\n\n";
        for (const GuideTopic& entry : GuideTopics())
            index += fmt::format("- **`{}`** - {}\n", entry.name, entry.summary);
        return TextResult(std::move(index));
    }
    // The text is copied into a string for the result, so the constant remains untouched for later
    // calls.
    if (const GuideTopic* found = FindGuideTopic(*topic))
        return TextResult(std::string(found->body));
    std::string names;
    for (const GuideTopic& entry : GuideTopics()) {
        // The separator goes in front of each name except the first, so the list reads 'workflow',
        // 'config' and so on, with no comma at the end.
        if (!names.empty())
            names += ", ";
        names += fmt::format("'{}'", entry.name);
    }
    // The unknown name is passed as an argument and not as part of the format string, so braces in
    // it are printed as they are. Listing the valid names lets the client correct its call without
    // asking for the index first.
    return ErrorResult(fmt::format(
        "There is no guide topic '{}'. The topics are: {}. Call guide with no topic for a summary of each.", *topic,
        names));
}

} // namespace Mcp
