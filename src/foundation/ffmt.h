// Fortran-like edit descriptors for printed layouts.
//
// Report lines are composed from fixed-width items as the layouts give them:
// I, F, E, G, A and X items, with asterisks filling an item whose value does
// not fit, and list-directed output for free-form lines.  Every writer builds
// its lines from these, never from ad-hoc widths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::ffmt {

// Iw or Iw.m: integer right-aligned in w columns (at least m digits).
std::string I(int64_t v, int w, int m = 0);
// Fw.d: fixed point, d decimals, right-aligned in w columns.  A value that
// needs no digit before the point keeps "0." when room allows (Fortran may
// drop it; we keep it only when it fits).
std::string F(double v, int w, int d);
// Ew.d or Ew.dEe: 0.ddddE+xx form.
std::string E(double v, int w, int d, int e = 2);
// ESw.d: scientific form d.dddE+xx.
std::string ES(double v, int w, int d, int e = 2);
// Gw.d: F form when 0.1 <= |v| < 10**d after rounding to d digits (followed
// by 4 blanks), a zero as F(w-4).(d-1) and 4 blanks, else E form.
std::string G(double v, int w, int d, int e = 2);
// G(v, w, d) and I(v, w) appended to out: the same characters, made without
// temporary strings, for files of a million lines.
void append_G(std::string& out, double v, int w, int d);
void append_I(std::string& out, int64_t v, int w);
// The same characters written at p, which has room for them: exactly w
// (put_G takes 5 <= w <= 40; put_I nothing for w <= 0).  The end is
// returned.
char* put_G(char* p, double v, int w, int d);
char* put_I(char* p, int64_t v, int w);
// Aw: text in w columns (cut from the left part, padded on the left as
// Fortran does: a shorter text is right-aligned).  A with w <= 0: text as is.
std::string A(std::string_view s, int w = 0);
// nX: n blanks.
std::string X(int n);
// The shortest F form with d decimals (the F0.d descriptor).
std::string F0(double v, int d);
// The shortest I form (I0).
std::string I0(int64_t v);
// List-directed items as a free-form write gives them (a leading blank
// separates items; reals in G-like form with 9 significant digits).
std::string list(double v);
std::string list(int64_t v);
inline std::string list(int32_t v) { return list(static_cast<int64_t>(v)); }
std::string list(std::string_view s);

}  // namespace kv::ffmt
