// SPDX-License-Identifier: MIT
// suche.cpp - the keyword search tool: run control, keyword table, directory scan with hit
// report, banner.  One module; all state is static and lives for the whole run.  Every
// failure is handled where it is met: its message goes to standard output and the run ends
// through the orderly end (dos::exit) with StatusFehler.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "dos.h"
#include "profil.h"

// The build's own, as the profile is: the DOS programs' flags every line, for the plain search.
#include <keyword_filter.h>

enum { StatusFehler = 100 };

// The keyword table: 50 slots of 25 characters in one block.  Keyword n starts at slot n-1,
// upper-cased; a keyword from the command line may run on over the following slots.
enum { SlotAnzahl = 50, SlotLaenge = 25 };
static char keyword[SlotAnzahl * SlotLaenge];
static std::int16_t KeyWordAnzahl = 0;
static dos::FILE* kt = nullptr;
static const char scandatei[35] = "SCANTAB";

// The directory scan.
static dos::ffblk fblock;
static std::int16_t lastentry;
static char lesedatei[15];
static dos::FILE* fr = nullptr;
static char rc[255];
static std::int16_t hit;
static std::int16_t Name_schon_ausgegeben;
static std::int16_t j;
static KeywordFilter stichwortfilter;  // passes over the lines that hold no keyword

// The banner's fixed texts.  Each logo row is 14 characters of blanks and 0xF8.
// clang-format off
static const char* const logo[6] = {
    "   \xf8\xf8\xf8\xf8       ",
    " \xf8\xf8    \xf8\xf8     ",
    "\xf8\xf8      \xf8\xf8    ",
    " \xf8\xf8    \xf8\xf8     ",
    "   \xf8\xf8\xf8\xf8 \xf8\xf8    ",
    "         \xf8\xf8\xf8\xf8 ",
};
// clang-format on
static const char credit[] = "Free software ";
static const char notice[] = "Keyword search in the current folder";
static const char purpose[] = "->   Tells file names with keyword(s) inside ";
static const char job[] = " Checks for Keywords depending on SCANTAB or direct";
static_assert(sizeof credit - 1 == 14 && sizeof notice - 1 == 36);
static_assert(sizeof purpose - 1 == 45 && sizeof job - 1 == 51);

// grossmachen: a to z in text become A to Z, in place; every other byte stays.
static void grossmachen(char* text)
{
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// LogoAusgabe: the six banner rows.  They are drawn for the screen: written out at once, and a
// failed write of them does not count.
static void LogoAusgabe()
{
    dos::screen_printf("%s   %s  %s    %s\n", logo[0], prgname, prgversion, prgdatum);
    dos::screen_printf("%s   %s  %s      \n", logo[1], credit, notice);
    dos::screen_printf("%s        \n", logo[2]);
    dos::screen_printf("%s   %s \n", logo[3], purpose);
    dos::screen_printf("%s   JOB:%s \n", logo[4], job);
    dos::screen_printf("%s        \n", logo[5]);
}

// scantaboeffnen: opens scandatei into kt ("r+t"); on failure prints the open error and ends
// the run with StatusFehler.  kt stays open until the orderly end.
static void scantaboeffnen()
{
    kt = dos::fopen(scandatei, "r+t");
    if (kt == nullptr) {
        dos::printf("Error Open Keyword-Table %s\n", scandatei);
        dos::exit(StatusFehler);
    }
}

// scantablesen: reads the keyword table from kt into keyword and KeyWordAnzahl, one keyword
// per piece, up to the stop line (a piece holding any of the capitals B R E A K), the end of
// the text or the 50th keyword.  A keyword longer than a slot keeps its first 24 characters.
static void scantablesen()
{
    std::int16_t slot = 0;
    while (slot < SlotAnzahl && dos::fgets(rc, sizeof rc, kt) != nullptr) {
        const std::size_t laenge = std::strlen(rc);
        if (laenge > 0) rc[laenge - 1] = '\0';  // the line feed, or a last line's last character
        if (char* blank = std::strchr(rc, ' ')) *blank = '\0';
        if (std::strpbrk(rc, "BREAK") != nullptr) break;
        grossmachen(rc);
        char* const platz = keyword + slot * SlotLaenge;
        const std::size_t kopie = std::min(std::strlen(rc), std::size_t{SlotLaenge - 1});
        std::memcpy(platz, rc, kopie);
        platz[kopie] = '\0';
        ++slot;
        KeyWordAnzahl = slot;
    }
}

// oeffnenundlesen: opens and reads the keyword table; ends the run if it cannot be opened.
static void oeffnenundlesen()
{
    scantaboeffnen();
    scantablesen();
}

// tabcheck: lists the keyword table ("Keywords: " and the keywords, comma-separated, with no
// line end after the last) and ends the run with StatusFehler.
[[noreturn]] static void tabcheck()
{
    dos::printf("Keywords: \n");
    for (std::int16_t n = 0; n < KeyWordAnzahl; ++n) {
        dos::printf("%s", keyword + n * SlotLaenge);
        if (n + 1 < KeyWordAnzahl) dos::printf(", ");
    }
    dos::exit(StatusFehler);
}

// einzelwortladen: makes the upper-cased first argument the only keyword, whole, from slot 0
// on; only a text longer than the whole block is cut, to its first 1249 bytes.
static void einzelwortladen(const char* wort)
{
    const std::size_t kopie = std::min(std::strlen(wort), sizeof keyword - 1);
    std::memcpy(keyword, wort, kopie);
    keyword[kopie] = '\0';
    KeyWordAnzahl = 1;
}

// leseoeffnen: opens lesedatei into fr ("r+t"); on failure prints the open error and ends the
// run with StatusFehler.
static void leseoeffnen()
{
    fr = dos::fopen(lesedatei, "r+t");
    if (fr == nullptr) {
        dos::printf("Error Open Readfile: %s\n", lesedatei);
        dos::exit(StatusFehler);
    }
}

// filterbauen: builds stichwortfilter from the filled keyword table.
static void filterbauen()
{
    std::string_view woerter[SlotAnzahl];
    for (std::int16_t n = 0; n < KeyWordAnzahl; ++n) woerter[n] = keyword + n * SlotLaenge;
    stichwortfilter.build({woerter, static_cast<std::size_t>(KeyWordAnzahl)});
}

// zeilelesen: reads the next piece of fr that may hold a keyword into rc; false at the end
// of its text.  The pieces passed over hold no keyword, so the loop below would neither
// report nor count them: leaving them out changes nothing but the time taken.
static bool zeilelesen()
{
    return dos::fgets_flagged(rc, sizeof rc, fr, stichwortfilter) != nullptr;
}

// treffermelden: reports the hit of keyword j in rc in the form argc selects: the file's name
// once per file, then the keyword's number (argc 1) or the upper-cased piece (argc 2).
static void treffermelden(std::int16_t argc)
{
    if (Name_schon_ausgegeben != 1) {
        dos::printf("%13s --> ", lesedatei);
        if (argc >= 2) dos::printf("\n");
    }
    Name_schon_ausgegeben = 1;
    if (argc == 1) dos::printf("%2d ", j + 1);
    if (argc == 2) dos::printf("%s", rc);
}

// dateidurchsuchen: the line loop of fr.  Each keyword counts once per piece, in table order.
// The file is done when a piece is read while hit stands at exactly 3; hit stops at 32767 so
// that it never wraps round to 3.
static void dateidurchsuchen(std::int16_t argc)
{
    while (zeilelesen()) {
        if (hit == 3) break;
        grossmachen(rc);
        for (j = 0; j != KeyWordAnzahl; ++j) {
            if (std::strstr(rc, keyword + j * SlotLaenge) == nullptr) continue;
            treffermelden(argc);
            if (hit < INT16_MAX) ++hit;
        }
    }
}

// verzeichnisdurchsuchen: walks the files that suchkrit selects, in directory order, searches
// each and reports its hits; returns the last directory search result, -1.  Ends the run if a
// file cannot be opened.
static std::int16_t verzeichnisdurchsuchen(std::int16_t argc)
{
    lastentry = static_cast<std::int16_t>(dos::findfirst(suchkrit, &fblock, 0));
    while (lastentry == 0) {
        if (scantabueberspringen && std::strcmp(fblock.ff_name, scandatei) == 0) {
            lastentry = static_cast<std::int16_t>(dos::findnext(&fblock));
            if (lastentry != 0) break;
        }
        Name_schon_ausgegeben = 0;
        std::strcpy(lesedatei, fblock.ff_name);
        leseoeffnen();
        hit = 0;
        dateidurchsuchen(argc);
        if (argc == 1 && Name_schon_ausgegeben == 1) dos::printf("\n");
        dos::fclose(fr);
        lastentry = static_cast<std::int16_t>(dos::findnext(&fblock));
    }
    return lastentry;
}

// main: banner, then either the keyword listing for CHECK or the search for the first
// argument or the keyword table; ends through the orderly end with the scan's result.
int main(int wortzahl, char* argv[])
{
    if (logoausgeben) LogoAusgabe();
    // No words at all runs as no argument; a count beyond 16 bits is a name report.
    const std::int16_t argc = wortzahl < 1       ? 1
                              : wortzahl > 32767 ? 32767
                                                 : static_cast<std::int16_t>(wortzahl);
    char* erstes = argc >= 2 ? argv[1] : nullptr;
    if (erstes != nullptr) grossmachen(erstes);
    if (erstes != nullptr && std::strcmp(erstes, "CHECK") == 0) {
        oeffnenundlesen();
        tabcheck();
    }
    if (erstes == nullptr)
        oeffnenundlesen();
    else
        einzelwortladen(erstes);
    filterbauen();
    dos::exit(verzeichnisdurchsuchen(argc));
}
