// SPDX-License-Identifier: MIT
// Windows names as WTF-8: what UTF-8 can hold comes out as UTF-8, unpaired surrogates as
// their three bytes, and every name finds its way back to the same units.
#include <string>

#include <gtest/gtest.h>

#include "wtf8.h"

namespace {

using dos::wtf8::from_utf16;
using dos::wtf8::to_utf16;

struct Name {
    const char* what;
    std::u16string units;
    std::string bytes;
};

const Name kNames[] = {
    {"ASCII", u"readme.txt", "readme.txt"},
    {"two, three and four bytes", u"gr\u00fcn \u20ac \U0001F600",
     "gr\xc3\xbcn \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"a high surrogate alone",
     u"a\xD800"
     u"b",
     "a\xed\xa0\x80"
     "b"},
    {"a low surrogate alone", u"a\xDFFF", "a\xed\xbf\xbf"},
    {"a high surrogate last", u"x\xDBFF", "x\xed\xaf\xbf"},
    {"low before high is no pair", u"\xDC00\xD800", "\xed\xb0\x80\xed\xa0\x80"},
    {"a pair after a lone high", u"\xD800\xD83D\xDE00", "\xed\xa0\x80\xf0\x9f\x98\x80"},
};

TEST(Wtf8, EveryNameTakesItsBytesAndComesBack)
{
    for (const Name& n : kNames) {
        EXPECT_EQ(from_utf16(n.units), n.bytes) << n.what;
        EXPECT_EQ(to_utf16(n.bytes), n.units) << n.what;
    }
}

TEST(Wtf8, BytesThatStartNoSequenceStandForTheReplacementCharacter)
{
    const struct {
        const char* what;
        std::string bytes;
        std::u16string units;
    } rows[] = {
        {"a stray continuation byte",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"an overlong slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
        {"a sequence cut short", "\xe2\x82", u"\uFFFD\uFFFD"},
        {"a sequence broken off", "\xe2\x82x", u"\uFFFD\uFFFDx"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"0xFF", "\xff", u"\uFFFD"},
    };
    for (const auto& row : rows) EXPECT_EQ(to_utf16(row.bytes), row.units) << row.what;
}

}  // namespace
