// SymbolDatabase interning, path mapping, filtering and locations, and the
// names of functions that do not return.
#include "analysis/NoReturnNames.h"
#include "analysis/SymbolDatabase.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

// Checks how SymbolDatabase turns source paths into ids, stores functions and line locations, and
// answers lookups, then checks two free functions that work on function sizes and names. An id
// holds the database's tag above bit 48 and a path index counted from 1 below it, with 0 standing
// for no file. Functions and locations refer to files by these ids, so a path is interned before
// the records that use it. Locations arrive singly or in bulk, and a lookup has to give one answer
// whichever way they came. Each test builds its own data, so the tests share no state.
TEST(SymbolDatabase, InterningIdsAndTags)
{
    SymbolDatabase db(0);
    EXPECT_EQ(db.InternSourceFile(""), 0u);
    EXPECT_TRUE(db.GetSourceFiles().empty());
    const SourceFileId a = db.InternSourceFile("a.cpp");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(db.InternSourceFile("a.cpp"), a);
    EXPECT_EQ(db.InternSourceFile("b.cpp"), 2u);
    EXPECT_EQ(db.GetSourceFiles().size(), 2u);
    EXPECT_EQ(db.GetSourceFile(a), "a.cpp");
    EXPECT_EQ(db.GetSourceFile(0), "");
    EXPECT_EQ(db.GetSourceFile(3), "") << "one past the last path";
    // The low part, 1, is a valid index here. Only the tag 5, compared with this database's 0,
    // makes the lookup fail, so an id carried over from another database can't silently name the
    // wrong file.
    EXPECT_EQ(db.GetSourceFile((uint64_t{5} << 48) | 1), "") << "id of another database";

    SymbolDatabase tagged(5);
    const SourceFileId t = tagged.InternSourceFile("a.cpp");
    EXPECT_EQ(t >> 48, 5u);
    EXPECT_EQ(t & 0xFFFFFFFFFFFFull, 1u);
    EXPECT_EQ(tagged.GetSourceFile(t), "a.cpp");
    EXPECT_EQ(tagged.GetSourceFile(1), "");
    EXPECT_EQ(&db.GetSourceFile(0), &tagged.GetSourceFile(0)) << "one shared empty string";

    // After the index is released, a known path gets a new id; old ids stay.
    db.ReleaseSourceFileIndex();
    // Ids 1 and 2 are taken, so the repeated path is appended as 3. From here two ids name the
    // same text, and equal paths no longer imply equal ids.
    EXPECT_EQ(db.InternSourceFile("a.cpp"), 3u);
    EXPECT_EQ(db.GetSourceFile(a), "a.cpp");
}

TEST(SymbolDatabase, PathMapper)
{
    SymbolDatabase db;
    EXPECT_EQ(db.InternSourceFile("a.cpp"), 1u);
    int calls = 0;
    // The mapper rewrites the paths already stored and is kept for those interned later. The
    // counter tells the two apart: one call now for a.cpp, a second when b.cpp arrives.
    db.ApplySourcePathMapper([&](const std::string& p) {
        ++calls;
        return p == "empty.cpp" ? std::string() : "X:" + p;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(db.GetSourceFile(1), "X:a.cpp");
    EXPECT_EQ(db.InternSourceFile("a.cpp"), 1u) << "found by the original path";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(db.InternSourceFile("b.cpp"), 2u);
    EXPECT_EQ(db.InternSourceFile("b.cpp"), 2u);
    EXPECT_EQ(calls, 2) << "the mapper runs once per new path";
    EXPECT_EQ(db.GetSourceFile(2), "X:b.cpp");
    EXPECT_EQ(db.InternSourceFile(""), 0u);
    EXPECT_EQ(calls, 2);
    // Whether a path gets id 0 is decided on the original text, before mapping. A path mapped to
    // nothing therefore keeps a real id, and an empty result from GetSourceFile does not prove
    // that the id was 0.
    const SourceFileId e = db.InternSourceFile("empty.cpp");
    EXPECT_NE(e, 0u);
    EXPECT_EQ(db.GetSourceFile(e), "");

    SymbolDatabase none;
    none.ApplySourcePathMapper([](const std::string& p) { return "Y:" + p; });
    EXPECT_TRUE(none.GetSourceFiles().empty());
    EXPECT_EQ(none.GetSourceFile(none.InternSourceFile("c.cpp")), "Y:c.cpp");
}

TEST(SymbolDatabase, EmptyDatabaseNeverCallsThePredicate)
{
    SymbolDatabase db;
    int calls = 0;
    EXPECT_TRUE(db.FilterFunctions([&](const std::string&, const std::string&, uint64_t) {
                      ++calls;
                      return true;
                  }).empty());
    EXPECT_EQ(calls, 0);
    db.ApplySourcePathMapper({}); // nothing to rewrite: no call of the empty mapper
    EXPECT_EQ(db.InternSourceFile("a.cpp"), 1u);
    // With one path stored, the empty std::function really is called and throws. The same call
    // passed above only because there was nothing to rewrite.
    EXPECT_THROW(db.ApplySourcePathMapper({}), std::bad_function_call);
}

TEST(SymbolDatabase, FilteringKeepsOrderAndCopies)
{
    SymbolDatabase db;
    const SourceFileId file = db.InternSourceFile("src/a.cpp");
    db.AddFunction(FunctionInfo{"f", 0x1000, 16, file});
    // Size 0 and file id 0 are stored as given; the predicate then sees an empty path for this
    // function.
    db.AddFunction(FunctionInfo{"g", 0x1010, 0, 0});
    db.AddFunction(FunctionInfo{"f", 0x1000, 16, file}); // never de-duplicated
    std::vector<std::string> seen;
    auto kept = db.FilterFunctions([&](const std::string& name, const std::string& path, uint64_t size) {
        seen.push_back(name + "|" + path + "|" + std::to_string(size));
        return size != 0;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"f|src/a.cpp|16", "g||0", "f|src/a.cpp|16"}));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].address, 0x1000u);
    EXPECT_EQ(db.GetFunctions().size(), 3u);
    EXPECT_THROW(db.FilterFunctions({}), std::bad_function_call);

    // Two lines for one address: the later one replaces the earlier, so 12 is expected below.
    db.AddSourceLocation(0x1000, file, 10);
    db.AddSourceLocation(0x1000, file, 12);
    ASSERT_TRUE(db.GetSourceLocation(0x1000));
    EXPECT_EQ(db.GetSourceLocation(0x1000)->line, 12u);
    EXPECT_FALSE(db.GetSourceLocation(0x1001)) << "no nearest-address search";
}

TEST(SymbolDatabase, LocationsSetManyAtOnce)
{
    SymbolDatabase db;
    const SourceFileId a = db.InternSourceFile("a.cpp");
    const SourceFileId b = db.InternSourceFile("b.cpp");
    // Flattens the optional result into a plain pair, with {0, 0} for no location, so that hits
    // and misses can be compared the same way.
    auto at = [&](uint64_t address) -> std::pair<SourceFileId, uint32_t> {
        const auto location = db.GetSourceLocation(address);
        return location ? std::make_pair(location->sourceFile, location->line) : std::make_pair(SourceFileId{0}, 0u);
    };

    // Into an empty database: taken as they are.
    db.AddSourceLocations({{0x10, {a, 1}}, {0x14, {a, 2}}, {0x20, {b, 7}}});
    EXPECT_EQ(at(0x14), std::make_pair(a, 2u));
    EXPECT_EQ(at(0x15), std::make_pair(SourceFileId{0}, 0u)) << "no nearest-address search";
    EXPECT_EQ(db.GetLocationTable().size(), 3u);

    // One by one: an address of the table is replaced there, another is added.
    db.AddSourceLocation(0x14, b, 3);
    db.AddSourceLocation(0x30, a, 9);
    db.AddSourceLocation(0x18, a, 4);
    EXPECT_EQ(at(0x14), std::make_pair(b, 3u));
    EXPECT_EQ(at(0x30), std::make_pair(a, 9u));
    // Still 3 after three single additions: 0x14 was changed inside the table, while 0x30 and 0x18
    // are found by lookup but are not table entries.
    EXPECT_EQ(db.GetLocationTable().size(), 3u);

    // Many again: each new location wins over the table's and the single
    // ones; the rest stay.
    db.AddSourceLocations({{0x08, {b, 5}}, {0x10, {b, 6}}, {0x18, {b, 8}}, {0x40, {a, 11}}});
    // 0x10 and 0x18 take the new values over a table entry and a single one. 0x14 keeps its
    // earlier single replacement, 0x30 survives from the single additions, and 0x41 was never
    // given.
    const std::pair<uint64_t, std::pair<SourceFileId, uint32_t>> expected[] = {
        {0x08, {b, 5}}, {0x10, {b, 6}}, {0x14, {b, 3}},  {0x18, {b, 8}},
        {0x20, {b, 7}}, {0x30, {a, 9}}, {0x40, {a, 11}}, {0x41, {0, 0}},
    };
    for (const auto& [address, location] : expected)
        EXPECT_EQ(at(address), location) << std::hex << address;
    std::vector<uint64_t> order;
    for (const AddressLocation& entry : db.GetLocationTable())
        order.push_back(entry.address);
    // The table stays sorted by address and now lists 0x18, which came in with the bulk call. 0x30
    // is absent although lookup finds it, so the table alone is not the full set of locations.
    EXPECT_EQ(order, (std::vector<uint64_t>{0x08, 0x10, 0x14, 0x18, 0x20, 0x40}));
}

TEST(SymbolDatabase, OverlappingFunctionsEndWhereTheNextBegins)
{
    constexpr uint64_t kMax = 0x1000;
    // The module: a, whose recorded size runs over b into c; b, which runs
    // into c; c; d and its folded twin at one start; e with a size taken for
    // broken and f with none (their starts cut nothing); g; and h, which
    // runs over e's start.
    const std::vector<FunctionInfo> all = {
        {"a", 0x100, 0x150, 0}, {"b", 0x120, 0x30, 0},  {"c", 0x140, 0x100, 0}, {"d", 0x300, 0x10, 0},
        {"d2", 0x300, 0x10, 0}, {"e", 0x400, kMax + 1, 0}, {"f", 0x380, 0, 0},   {"g", 0x500, 0x10, 0},
        {"h", 0x3F8, 0x20, 0},
    };
    struct Case {
        const char* name;
        FunctionInfo function;
        uint64_t size;  // afterwards
    };
    // The first function would end at 0x100 + 0x150 = 0x250, past the start at 0x120, which leaves
    // 0x20. The third ends at 0x240, short of 0x300, and keeps its size. The one at 0x3F8 ends at
    // 0x418; were the start at 0x400 counted, only 8 bytes would remain.
    const Case cases[] = {
        {"runs over the next two: ends at the first", all[0], 0x20},
        {"runs into the next", all[1], 0x20},
        {"ends before the next one's start", all[2], 0x100},
        {"folded twins keep their size", all[3], 0x10},
        {"the twin too", all[4], 0x10},
        {"a start with no size or a broken size cuts nothing", all[8], 0x20},
        {"the last one", all[7], 0x10},
    };
    // The list to cut is a subset of the module in an order of its own, neither sorted nor
    // matching the full list, and it is changed in place.
    std::vector<FunctionInfo> functions;
    for (const Case& c : cases)
        functions.push_back(c.function);
    // The result counts the functions that were shortened, here a and b only.
    EXPECT_EQ(CutOverlappingFunctions(functions, all, kMax), 2u);
    for (size_t i = 0; i < functions.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(functions[i].name, cases[i].function.name);
        EXPECT_EQ(functions[i].address, cases[i].function.address);
        EXPECT_EQ(functions[i].size, cases[i].size);
    }
}

// Names must match exactly, including case, and both decorated and qualified spellings are
// recognised. Sharing a beginning with a listed name is not enough: ExitProcessEx and the _Xfoo
// entry are both rejected.
TEST(NoReturnNames, Table)
{
    struct Case {
        const char* name;
        bool noReturn;
    } cases[] = {
        {"ExitProcess", true},
        {"exit", true},
        {"Exit", false},
        {"ExitProcessEx", false},
        {"_exit2", false},
        {"", false},
        {"__fastfail", true},
        {"?terminate@@YAXXZ", true},
        {"?_Xlength_error@std@@YAXPEBD@Z", true},
        {"?_Xfoo@bar@@YAXXZ", false},
        {"?_Throw_bad_array_new_length@std@@YAXXZ", true},
        {"std::_Throw_bad_array_new_length", true},
        {"std::_Xout_of_range", true},
        {"std::vector<int>::push_back", false},
        {"_CxxThrowException", true},
        {"longjmp", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNoReturnFunctionName(c.name), c.noReturn) << c.name;
}
