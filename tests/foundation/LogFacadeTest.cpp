/*
 * Exercises the logging facade from the text of a single message up to log files and standard
 * error. Table rows cover message flattening and level names, one test formats a hand-made record
 * without any logger, and the last two look at written files and at the output of a child process.
 * The Log functions share one state within the process, so the level test shuts logging down
 * before it starts and when it ends, while the console test leaves all logging to log_writer.exe.
 */
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

TEST(LogFacade, FlattenMessage)
{
    // Blanks at both ends go, and a run of blanks inside becomes one space only if it holds a line
    // break: "a \n b" gives "a b", but "a  b" keeps both spaces.
    struct Row {
        std::string in;
        std::string out;
    } rows[] = {
        {"  first line\r\n   second\tpart  ", "first line second\tpart"},
        {" \r\n \t ", ""},
        {"a\r\n\r\nb", "a b"},
        {"a  b", "a  b"},
        {"\tx\t", "x"},
        {"one", "one"},
        {"", ""},
        {"a \n b", "a b"},
        // Other control characters would steer the terminal that shows the line.
        {"\x1b[31mred\x1b[0m \r\n\x1b[2Jnext\x07", "\\x1b[31mred\\x1b[0m \\x1b[2Jnext\\x07"},
        {"x\vy\fz\x7f\xC2\x9B", "x\\x0by\\x0cz\\x7f\\u009b"},
        // ... and so would a bidirectional override; a byte of no UTF-8 character is shown as such.
        {"app\xE2\x80\xAEtxt.exe \xFF!", "app\\u202etxt.exe \\xff!"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Log::FlattenMessage(row.in), row.out) << row.in;
}

TEST(LogFacade, FileLineFormat)
{
    // A '%' in the computer name must not be read as a pattern flag.
    auto formatter = Log::MakeFileFormatter("PC%Y%v");
    std::string text = "Loaded coverage settings from: C:\\work\\.quarrow.yaml";
    // The logger-name argument carries the calling function's name, which the formatter prints as
    // the column before the message.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "LoadFromFile", spdlog::level::info,
                                 spdlog::string_view_t(text.data(), text.size()));
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    // The buffer has no terminating null, so the string is built from pointer and length.
    std::string line(out.data(), out.size());
    // The level is padded to five characters, hence the blank after INFO.
    static const std::regex kLine(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4},INFO ,PC%Y%v,\d+,LoadFromFile,Loaded coverage settings from: C:\\work\\\.quarrow\.yaml\r\n$)");
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
}

TEST(LogFacade, ParseLevel)
{
    EXPECT_EQ(Log::ParseLevel("WARN"), Log::Level::Warn);
    EXPECT_EQ(Log::ParseLevel("TRACE"), Log::Level::Trace);
    EXPECT_EQ(Log::ParseLevel("NONE"), Log::Level::None);
    // Names match exactly: another case, a leading blank or an unlisted name gives no value
    // instead of a default level.
    for (const char* bad : {"warn", "Warn", " WARN", "FATAL", "OFF", ""})
        EXPECT_FALSE(Log::ParseLevel(bad).has_value()) << bad;
}

TEST(LogFacade, LevelsReachTheFile)
{
    TestSupport::TempDir temp;
    // Drops whatever logging state an earlier test in this process left behind; without a logger
    // even errors are refused.
    Log::Shutdown();
    EXPECT_FALSE(Log::ShouldLog(Log::Level::Error));

    auto file = (temp / L"levels.log").wstring();
    Log::Options options;
    options.file = file;
    options.level = Log::Level::Debug;
    Log::Initialize(options);
    EXPECT_FALSE(Log::ShouldLog(Log::Level::Trace));
    EXPECT_TRUE(Log::ShouldLog(Log::Level::Debug));
    // Inside a gtest body __func__ is "TestBody", the name the searches below expect.
    Log::Trace(__func__, "trace record");
    Log::Debug(__func__, "debug record {}", 1);
    Log::Info(__func__, "info record, with a comma");
    Log::Info(__func__, "   \r\n  ");
    // The file is read while logging is still active, so records must reach it without waiting for
    // Shutdown.
    auto text = TestSupport::ReadFileText(file);
    EXPECT_EQ(text.find("trace record"), std::string::npos);
    EXPECT_NE(text.find(",DEBUG,"), std::string::npos);
    EXPECT_NE(text.find(",TestBody,debug record 1\r\n"), std::string::npos);
    EXPECT_NE(text.find(",INFO ,"), std::string::npos);
    EXPECT_NE(text.find(",TestBody,info record, with a comma\r\n"), std::string::npos);
    EXPECT_NE(text.find("," + Log::ComputerName() + ","), std::string::npos);
    // The two lines are the debug record and the first info record; the trace record is below the
    // level, and the blank message flattens to nothing and is not written.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    auto errorsOnly = (temp / L"errors.log").wstring();
    options.file = errorsOnly;
    options.level = Log::Level::Error;
    // Initialising again without Shutdown must move logging to the new file and level.
    Log::Initialize(options);
    Log::Warn(__func__, "warn record");
    Log::Fatal(__func__, "fatal record");
    text = TestSupport::ReadFileText(errorsOnly);
    EXPECT_EQ(text.find("warn record"), std::string::npos);
    EXPECT_NE(text.find(",FATAL,"), std::string::npos);

    // Level NONE: no file at all.
    auto none = (temp / L"none.log").wstring();
    options.file = none;
    options.level = Log::Level::None;
    Log::Initialize(options);
    Log::Info(__func__, "nothing");
    EXPECT_FALSE(fs::exists(none));
    // Errors still pass at level None because they also go to standard error, not just to the
    // file.
    EXPECT_TRUE(Log::ShouldLog(Log::Level::Error));
    EXPECT_FALSE(Log::ShouldLog(Log::Level::Warn));
    Log::Shutdown();
}

// Standard error gets ERROR and FATAL records as "quarrow: <message>"; a log
// file that cannot be opened is reported once, and logging goes on.
TEST(LogFacade, ConsoleAndOpenFailure)
{
    TestSupport::TempDir temp;
    auto writer = (TestSupport::ProgramDir() / L"log_writer.exe").wstring();
    // The parent folders do not exist, so opening fails with error 3 (path not found), the number
    // expected in the message.
    auto badFile = (temp / L"no\\such\\folder\\x.log").wstring();
    std::string output;
    ASSERT_EQ(TestSupport::RunProcess(L"\"" + writer + L"\" console \"" + badFile + L"\"", &output), 0);
    EXPECT_NE(output.find("quarrow: log file: cannot open " + Utils::ToUtf8(badFile) +
                          " (Windows error 3); logging continues where it can"),
              std::string::npos)
        << output;
    // The writer reports this failure after the open failure was already shown, so it must be
    // swallowed.
    EXPECT_EQ(output.find("a second failure"), std::string::npos) << output;
    EXPECT_NE(output.find("quarrow: error 1 continued\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("quarrow: fatal 2\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("quarrow: after reinitialize"), std::string::npos) << output;
    EXPECT_EQ(output.find("debug line"), std::string::npos) << output;
    EXPECT_EQ(output.find("after shutdown"), std::string::npos) << output;
    // Re-initialising re-arms the one-shot report.
    auto first = output.find("quarrow: log file:");
    EXPECT_NE(output.find("quarrow: log file:", first + 1), std::string::npos) << output;
}
