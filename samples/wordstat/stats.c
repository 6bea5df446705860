/* Counting: lines, words, letters, digits and the longest word. */
#include "stats.h"

#include <ctype.h>
#include <string.h>

/* A word is an unbroken run of letters and digits, so "it's" counts as two words and "5" as one.
   The variable word holds the length of the current run. */
void CountText(const char* text, struct TextStats* stats)
{
    memset(stats, 0, sizeof(*stats));
    size_t word = 0;
    int inLine = 0;
    for (const char* p = text; *p; ++p) {
        /* The ctype functions need a value in the range of unsigned char; a negative char would be
           undefined behaviour. */
        unsigned char c = (unsigned char)*p;
        inLine = 1;
        if (c == '\n') {
            ++stats->lines;
            inLine = 0;
        }
        if (isalpha(c)) {
            ++stats->letters;
            ++stats->letterCounts[tolower(c) - 'a'];
            ++word;
            continue;
        }
        if (isdigit(c)) {
            ++stats->digits;
            ++word;
            continue;
        }
        if (word > 0) {
            ++stats->words;
            if (word > stats->longestWord)
                stats->longestWord = word;
            word = 0;
        }
    }
    /* Closes a word that runs up to the end of the text, where no separator follows. */
    if (word > 0) {
        ++stats->words;
        if (word > stats->longestWord)
            stats->longestWord = word;
    }
    /* Counts a last line without a newline: "a\nb" gives 2 lines, "a\n" gives 1. */
    if (inLine)
        ++stats->lines;
}

/* The strict comparison lets the earlier letter win a tie: "abab" gives 'a'. */
char MostFrequentLetter(const struct TextStats* stats)
{
    size_t best = 0;
    char letter = '-';
    for (int i = 0; i < 26; ++i) {
        if (stats->letterCounts[i] > best) {
            best = stats->letterCounts[i];
            letter = (char)('a' + i);
        }
    }
    return letter;
}
