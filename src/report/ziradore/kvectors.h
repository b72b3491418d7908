// The K and M statements: K vectors of coefficients and the products
// k_m S k_n' of K vectors with a symmetric matrix S held in US form among the
// components, each appended as a new component (a linear function of S)
// with its delta-method variance.
//
// Before: the statement's names are numbers (K-vector numbers for m1:m2 of an
// M statement).  After: K vectors are in s.kstore; M results are components
// n + 1 .. on the .pvc file and the XML report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/ziradore/session.h"

namespace ziradore {

// done: evaluated; failed: the caller adds the statement's parse-failure
// message; ended: the statement ended after its own message.
enum class KOutcome { done, failed, ended };

// text: the statement, blank-padded, 1-based positions; e: the first column
// of its fields; label: the statement label.
KOutcome k_statement(Session& s, std::string& text, int32_t e, std::string_view label);
KOutcome m_statement(Session& s, std::string& text, int32_t e, std::string_view label);

// A number i from pos and, when ":" follows it after optional blanks, a
// second number j; otherwise j = i.  pos moves past what was read.  False
// when no number stands at pos.
bool icolonj(std::string& text, int32_t& pos, int32_t& i, int32_t& j);

// The products of K vectors m1 .. m1 + nm - 1 with S in components s1..s2
// (s.diagonal of 1 or more: diagonal results only).  False after a size or
// shape message, with nothing appended.
bool ksigmak(Session& s, int32_t m1, int32_t nm, int32_t s1, int32_t s2, std::string_view label);

}  // namespace ziradore
