#pragma once
// Helpers of the bulk path that loads rows into an empty table in one step
// (not part of the database's API; see BulkLoad.cpp).

#include "database/DatabaseImage.h"

#include <cstdint>
#include <string>

namespace Database::Internal {

// The bytes of a text as SQLite stores it when bound with length -1: up to
// its first NUL byte.
size_t StoredTextBytes(const std::string& text);

// An empty ImageTable with the layout of one of the schema's tables; a table
// without columns for any other name.
ImageTable TableLayout(const std::string& table);

// How many tables (BulkInsert) and whole databases (ReplaceWithImage) this
// process has written as images: lets tests tell the one-step form from the
// SQL statements, whose results are the same.
uint64_t ImageLoads();

// How many computations wrote their derived tables straight into the image
// of the database (the others wrote them through SQL).
uint64_t DerivedImages();
void CountDerivedImage();

} // namespace Database::Internal
