// SPDX-License-Identifier: MIT
// format.cpp - the formatter: one conversion at a time, padded as printf pads.
#include "format.h"

namespace dos::dos16 {
namespace {

struct Spec {
    bool left = false;
    bool zeros = false;
    int width = 0;
    int precision = -1;
};

struct Out {
    Sink sink;
    int count = 0;
    void text(const char* s, std::size_t n)
    {
        if (n == 0) return;
        sink.put(sink.context, s, n);
        count += static_cast<int>(n);
    }
    void repeat(char c, int n)
    {
        for (; n > 0; --n) text(&c, 1);
    }
};

// body, padded to spec's width: on the right with '-', with zeros after the sign with '0'.
void padded(Out& out, const Spec& spec, const char* sign, const char* body, std::size_t n)
{
    std::size_t sign_n = 0;
    while (sign[sign_n] != '\0') ++sign_n;
    const int fill = spec.width - static_cast<int>(sign_n + n);
    if (!spec.left && !spec.zeros) out.repeat(' ', fill);
    out.text(sign, sign_n);
    if (!spec.left && spec.zeros) out.repeat('0', fill);
    out.text(body, n);
    if (spec.left) out.repeat(' ', fill);
}

void number(Out& out, Spec spec, unsigned long value, bool negative, unsigned base, bool capital)
{
    char digits[24];
    std::size_t at = sizeof digits;
    const char* const glyphs = capital ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[--at] = glyphs[value % base];
        value /= base;
    } while (value != 0);
    padded(out, spec, negative ? "-" : "", digits + at, sizeof digits - at);
}

// A decimal count at *p, or '*' from args; moves *p past it.
int count_at(const char** p, std::va_list* args)
{
    if (**p == '*') {
        ++*p;
        return va_arg(*args, int);
    }
    int n = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) n = n * 10 + (**p - '0');
    return n;
}

}  // namespace

int format(Sink sink, const char* format, std::va_list args)
{
    Out out{sink};
    std::va_list rest;
    va_copy(rest, args);
    const char* p = format;
    while (*p != '\0') {
        const char* plain = p;
        while (*p != '\0' && *p != '%') ++p;
        out.text(plain, static_cast<std::size_t>(p - plain));
        if (*p == '\0') break;
        const char* const conversion = p++;
        Spec spec;
        for (;; ++p) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '0')
                spec.zeros = true;
            else
                break;
        }
        spec.width = count_at(&p, &rest);
        if (spec.width < 0) spec.left = true, spec.width = -spec.width;
        if (*p == '.') {
            ++p;
            spec.precision = count_at(&p, &rest);
        }
        switch (*p) {
            case 's': {
                const char* s = va_arg(rest, const char*);
                if (s == nullptr) s = "(null)";
                std::size_t n = 0;
                while (s[n] != '\0' &&
                       (spec.precision < 0 || n < static_cast<std::size_t>(spec.precision)))
                    ++n;
                spec.zeros = false;
                padded(out, spec, "", s, n);
                break;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(rest, int));
                spec.zeros = false;
                padded(out, spec, "", &c, 1);
                break;
            }
            case 'd':
            case 'i': {
                const int v = va_arg(rest, int);
                const unsigned long magnitude =
                    v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
                number(out, spec, magnitude, v < 0, 10, false);
                break;
            }
            case 'u':
                number(out, spec, va_arg(rest, unsigned), false, 10, false);
                break;
            case 'x':
            case 'X':
                number(out, spec, va_arg(rest, unsigned), false, 16, *p == 'X');
                break;
            case '%':
                out.text("%", 1);
                break;
            default:  // no conversion of ours: the text as it stands
                if (*p == '\0') --p;
                out.text(conversion, static_cast<std::size_t>(p + 1 - conversion));
                break;
        }
        ++p;
    }
    va_end(rest);
    return out.count;
}

}  // namespace dos::dos16
