/* wordstat: word statistics of a text file, or of a built-in text.
     wordstat [--format text|csv|json] [FILE] */
#include "stats.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counted when no FILE is given. Its three lines all end in a newline, so it yields 3 lines, and
   the 5 is its only digit. */
static const char* kBuiltInText =
    "The quick brown fox jumps over the lazy dog.\n"
    "Pack my box with 5 dozen liquor jugs.\n"
    "How vexingly quick daft zebras jump!\n";

/* Returns a NUL-terminated buffer that the caller must free, or NULL. Binary mode keeps the size
   from ftell in step with the bytes that fread delivers, since no line ends are translated. */
static char* ReadFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "wordstat: cannot open %s\n", path);
        return NULL;
    }
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    char* text = malloc((size_t)size + 1);
    if (!text) {
        fclose(file);
        return NULL;
    }
    size_t read = fread(text, 1, (size_t)size, file);
    /* Terminates after the bytes really read, because CountText runs until it meets a NUL. */
    text[read] = '\0';
    fclose(file);
    return text;
}

int main(int argc, char** argv)
{
    enum ReportFormat format = REPORT_TEXT;
    const char* path = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
            if (!ParseFormat(argv[++i], &format)) {
                fprintf(stderr, "wordstat: unknown format %s\n", argv[i]);
                return 2;
            }
        } else {
            path = argv[i];
        }
    }

    /* Stays NULL for the built-in text, so the free at the end releases only a buffer from
       ReadFile. */
    char* owned = NULL;
    const char* text = kBuiltInText;
    if (path) {
        owned = ReadFile(path);
        if (!owned)
            return 1;
        text = owned;
    }

    struct TextStats stats;
    CountText(text, &stats);
    PrintReport(&stats, format);
    free(owned);
    return 0;
}
