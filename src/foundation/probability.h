// Normal, chi-square and F probabilities, and the error routine of the
// probability family.
//
// Reals are IEEE doubles.  Nothing here keeps state, writes anything or
// stores a message; bad arguments give the values listed per routine and the
// run goes on.  A tail argument is a text whose first character selects the
// tail: "L"/"l" the lower tail P(X <= x), "U"/"u" the upper tail P(X > x).
#pragma once

#include <cstdint>
#include <string_view>

// The family's error routine: reads nothing, prints nothing, returns 1.
int32_t p01abf(int32_t ifail, int32_t ierror, std::string_view srname, int32_t nrec,
               std::string_view rec);

// Lower tail P(F <= f) of the F distribution with df1 and df2 degrees of
// freedom; 1.0 unless f, df1 and df2 are all positive.  A test's p-value is
// 1 minus this.
double fish(double f, double df1, double df2);
// F probability, the tail chosen by tail.  Errors (value 0): 3 df1 or df2 not
// positive, 2 f < 0, 1 an invalid tail.  ifail is 1 on return.
double g01edf(std::string_view tail, double f, double df1, double df2, int32_t& ifail);
// Chi-square probability with df degrees of freedom.  Errors (value 0):
// 2 x < 0, 3 df not positive, 1 an invalid tail.  ifail is 1 on return.
double g01ecf(std::string_view tail, double x, double df, int32_t& ifail);
// Standard normal lower tail P(Z <= x); ifail is set to 0.
double s15abf(double x, int32_t& ifail);
// Standard normal tail area: P(Z > x) when upper, else P(Z <= x).  For
// |x| > 7 the larger tail is exactly 1, for |x| > 14.66 the smaller one 0.
double alnorm(double x, bool upper);
