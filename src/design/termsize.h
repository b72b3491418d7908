// Size rules of the model-term set-up: when a plain field is a factor, how
// a factor's declared level count meets the levels in its data, the sizes
// of interactions, keyword terms and simple column terms, and the checks of
// the basis pre-pass.
//
// Before: the column statistics are complete (smallest nonzero value and
// largest value).  After: the size; the level Warnings and Errors on the
// listing.  No state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Size of a plain data field: 1 for a special (weight or response) column;
// when the model names the field and its values run from 1 to an integer k
// (1 < k < 1000000, both within 1e-6), k; otherwise 1.
int32_t plain_field_size(bool special_column, bool named, double smallest, double largest);

// A factor field of declared size above 1 against n, the largest level in
// its data:
//  in   size, n, m (leading levels reserved, facode::inter(4, t)),
//       below_ivals (the term number is below workin::ivals(t)),
//       labels_supplied (its level list is marked as given: more data levels
//       than labels is an error), name
//  out  size; returns 1 when the job must stop, else 0.
int32_t factor_field_size(int32_t& size, int32_t n, int32_t m, bool below_ivals, bool labels_supplied,
                          std::string_view name);

// Size of the interaction t (nlev(t) = 0, components a = inter(1, t) and
// b = inter(2, t)), from the components' current sizes:
//  - third component 0: flevel(a)*flevel(b) + inter(4, t), with the XML
//    Vlevel, Iouter and Iinner; a or b 0 makes the term illegal (Error, size
//    kept); later terms built on t as their second component get Errors;
//  - second component 0 or less: the size of a alone;
//  - otherwise inter(3, t) = flevel(a) and inter(4, t) = flevel(b) (a
//    negative third component stays for the nested form) and the size is
//    their product, 1 when the first is not positive.
// Reads and writes facode (flevel, inter) and reads alphacommon::factor.
void interaction_size(int32_t t);

// Size and kind text of the keyword term t (nlev(t) = 0, negative code):
// Moving Average, Constant Term / Traits/Variates, Units, the copy of a
// referred term's size, trait conditions (with the Notice when the level
// is outside the traits), vec(), Zero, variance-model terms, and the basis
// terms as their pre-pass left them.  A variance-model term without an
// argument term gets size 0: it reserves no equations.  The Second effect
// and Missing values terms need the set-up's relationship matrices and
// response columns and are not sized here (kind text only).
// Reads workin::nrow, facode::ntrt; writes facode::flevel(t).
void keyword_term_size(int32_t t, std::string& kind);

// Basis pre-pass checks of the basis term t against the earlier terms: the
// similar-term Notice (listing, screen unless the screen log is the screen,
// and the screen log) for each earlier term of the same code reading the
// same column; returns the base field: the last earlier one-column data
// field reading that column with inter(1, k) = 1 and inter(4, k) > 0, else t.
int32_t similar_terms(int32_t t);

// Counts one more basis (workin::ncspln); above 250 the listing gets the
// limit, text says why and 1 is returned.
inline constexpr int32_t kMaxBases = 250;
int32_t count_basis(std::string& text);

// Size and kind text of a term that reads data column `position` with one
// of the simple function codes: Sine, Cosine, power Offset, HS Condition
// and SNP terms (size 1; the SNP's marker checks store Errors), the Ref
// Factor (the integer part of the column's largest value; a reference
// level outside 1..size becomes 1), the moving average of a column, units,
// and the basis kinds as their pre-pass left them.  Returns false for the
// codes it does not handle (the set-up's other rules apply).
// Reads workin::nrow and markercommon; writes facode::flevel(t), inter(4, t).
bool column_term_size(int32_t t, int32_t position, double largest, std::string& kind);
