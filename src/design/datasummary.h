// The data summary table of the listing and the DataSummary element of the
// XML report.
//
// Before: the records are read and the per-column sums, extremes, missing
// and zero counts gathered (smllcm::gcvlabequivsummry, smllcm::rlevel and
// the set-up's zero counts).  complete_statistics turns the sums into means
// and standard deviations; the model-term set-up then opens the table with
// begin, writes one row per term (and per data column) through the row
// writers, and ends it.  Rows go to the listing only when workin::brief is 0
// or less; the XML element is written whenever the XML report is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

namespace datasummary {

// The four statistics of a column: smallest nonzero value, sum -> mean,
// largest nonzero value, sum of squares -> standard deviation.
struct ColumnStats {
  double min = 0.0;
  double mean = 0.0;
  double max = 0.0;
  double sd = 0.0;
};

// Completes one column's entries in place: all zero when the column has no
// value that is neither missing nor 0, else mean and standard deviation
// over nobs - nmiss records (zeros count as 0).
void complete_column(ColumnStats& s, int32_t nmiss, int32_t nobs);
// The same for columns 1..lbin of smllcm::gcvlabequivsummry with the missing
// counts of smllcm::rlevel; nothing when the records are held over from an
// earlier cycle (workdp::cyhld non-zero).
void complete_statistics(int32_t lbin, int32_t nobs);
// Column k of smllcm::gcvlabequivsummry.
ColumnStats column_stats(int32_t k);

// Opens the table: the header on the listing (when the table is on) and the
// XML DataSummary with Records_retained and, when different, Records_read.
// Reads workin::nobs and workin::brief.
void begin(int32_t records_read);
// Closes the open Variable and DataSummary elements.
void end();
bool table_on();
bool wide();  // 100000 records or more

// XML: (re)opens the Variable element of term t.
void variable(int32_t t, std::string_view name, int32_t nlev);
// XML: the Variate element of a data column shown with a statistics row.
void variate_xml(int32_t column, int32_t nmiss, int32_t nzero, const ColumnStats& s);
// XML: the size of a model term.
void vlevel(int32_t size);
// XML: the components of an interaction.
void interaction_xml(std::string_view outer, std::string_view inner);

// A data column row: kind "Variate", "Weight", "Offset", "Censor" or a
// column label; an empty kind gives the covariate row.  After a Variate
// row with a standard deviation below 0.01 or at least 1000 the scale
// Suggestion follows.
void column_row(int32_t t, std::string_view name, std::string_view kind, int32_t nmiss, int32_t nzero,
                const ColumnStats& s);
// The label of the index-th column (2, 3, ...) of a multi-column field.
std::string column_label(int32_t index, int32_t column);

// Factor row: items are size [, #miss [, #zero, min, mean, max]]: n = 1, 2
// or 6 of them; the large-mean layout when the mean exceeds 9999.
void factor_row(int32_t t, std::string_view name, int32_t n, int32_t size, int32_t nmiss = 0,
                int32_t nzero = 0, const ColumnStats& s = {});
// Function row: size [, #miss, #zero, min, mean, max [, sd]]: n = 1, 6 or 7.
void function_row(int32_t t, std::string_view name, int32_t n, int32_t size, int32_t nmiss = 0,
                  int32_t nzero = 0, const ColumnStats& s = {});
// Text row: size and a kind text (SUBSET and GROUPed factors).
void text_row(int32_t t, std::string_view name, int32_t size, std::string_view text);
// Keyword term: size and kind text.
void keyword_row(int32_t t, std::string_view name, int32_t size, std::string_view kind);
// Keyword bis and two-column fac terms: size, the two columns and their names.
void column_pair_row(int32_t t, std::string_view name, int32_t size, int32_t position,
                     std::string_view first, std::string_view second);
// Pedigree field: pedigree length, #miss, #zero, min, mean, max (nearest integers).
void pedigree_row(int32_t t, std::string_view name, int32_t length, int32_t nmiss, int32_t nzero,
                  const ColumnStats& s);
// Sine, Cosine, power Offset and SNP terms: size, kind text and a constant.
void constant_row(int32_t t, std::string_view name, int32_t size, std::string_view kind, double value);
// Ref Factor and HS Condition terms.
void kind_row(int32_t t, std::string_view name, std::string_view kind);
// Contrast terms: the narrow column row with the kind text.
void contrast_row(int32_t t, std::string_view name, std::string_view kind, int32_t nmiss, int32_t nzero,
                  const ColumnStats& s);
// QTL terms: marker indices and coefficients, and the expected value.
void qtl_row(int32_t t, std::string_view name, int32_t left, double cl, int32_t right, double cr,
             double expected);
// Interactions: size, then each component's term number, name and size.
struct Component {
  int32_t term = 0;
  std::string_view name;
  int32_t size = 0;
};
void interaction_row(int32_t t, std::string_view name, int32_t size, const Component& a, const Component& b);

// Covariate warnings: the centring Warning when the covariate is not
// centred (named false or centre 0), and the centring-coefficient Warning
// (to the screen as well) when the centre is outside the data.
void covariate_warnings(std::string_view name, bool named, double centre, int32_t nzero,
                        const ColumnStats& s);

}  // namespace datasummary
