// K statement (store a vector of coefficients) and M statement (products
// k_m S_ij k_n' of stored vectors with the blocks of a US matrix S).
//
// Before: the driver set up s.kstore for the .pin file and removed !DI into
// s.diagonal; names are numbers.  After: see kvectors.h.
#include "report/ziradore/kvectors.h"

#include <cmath>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "jobparse/aidfmt.h"
#include "jobparse/readers.h"
#include "report/ziradore/functions.h"

namespace ziradore {

namespace f = kv::ffmt;

namespace {

constexpr int32_t kMaxValues = 20;  // numbers read for one K vector

char at(const std::string& t, int32_t i) {
  return i >= 1 && i <= static_cast<int32_t>(t.size()) ? t[static_cast<size_t>(i - 1)] : ' ';
}

void space_message(Session& s, const std::string& text, int32_t maxk) {
  s.to_pvc(" Error: Failed to input " + std::string(kv::rtrim(std::string_view(text).substr(0, 50))));
  s.to_pvc(f::X(7) + "Space for only " + f::I0(maxk) + " K vectors of this size");
}

// The rows that fit when every row holds len values and its length.
int32_t rows_for(int32_t len) { return 500 / (len + 1); }

}  // namespace

bool icolonj(std::string& text, int32_t& pos, int32_t& i, int32_t& j) {
  const int32_t len = static_cast<int32_t>(text.size());
  double r = 0;
  const int32_t start = pos;
  inintr(text.data(), len, pos, i, r);
  if (pos < start || r == kv::kMissing) {
    i = j = 0;
    return false;
  }
  if (at(text, pos) != ' ' && at(text, pos) != ',') ++pos;  // past the number's last character
  int32_t q = pos;
  while (q <= len && at(text, q) == ' ') ++q;
  if (at(text, q) != ':') {
    j = i;
    return true;
  }
  pos = q + 1;
  const int32_t second = pos;
  inintr(text.data(), len, pos, j, r);
  if (pos < second || r == kv::kMissing) return false;
  if (at(text, pos) != ' ' && at(text, pos) != ',') ++pos;
  return true;
}

KOutcome k_statement(Session& s, std::string& text, int32_t e, std::string_view label) {
  KStore& k = s.kstore;
  // 1-2. A fresh store at the first vector; no row left.
  if (k.nk == 0) {
    k.a.fill(0.0);
    k.labels.clear();
  }
  if (k.nk >= k.maxk) {
    space_message(s, text, k.maxk);
    return KOutcome::failed;
  }
  // 4. The values, read from the end of the label.
  std::vector<double> vals(kMaxValues + 1, 0.0);
  int32_t m = 0, pos = e;
  getdpvec(text.data(), pos, kv::RealView(vals.data(), kMaxValues + 1, "K values"), m,
           kMaxValues + 1, static_cast<int32_t>(text.size()));
  if (m < 1) return KOutcome::failed;
  // 6. A vector longer than the rows: the rows are re-laid only when all of
  // them, this one included, still fit in the store.
  if (k.nk >= 1 && m > k.maxklen) {
    if (static_cast<int64_t>(k.nk + 1) * (m + 1) > KStore::kPositions) {
      space_message(s, text, rows_for(m));
      return KOutcome::failed;
    }
    remapkcoeff(k, m + 1);
    k.maxk = rows_for(m);
  }
  // 3. The vector and its label.
  ++k.nk;
  k.labels.emplace_back();
  k.labels.back() = label;
  k.at(k.nk, 1) = m;
  for (int32_t a = 1; a <= m; ++a) k.at(k.nk, a + 1) = vals[static_cast<size_t>(a - 1)];
  // 5. The first vector sets the row length, with room for one more value.
  if (k.nk == 1) {
    k.maxklen = m + 1;
    k.maxk = rows_for(m);
  }
  if (k.maxk < k.nk) {
    space_message(s, text, k.maxk);
    return KOutcome::failed;
  }
  return KOutcome::done;
}

KOutcome m_statement(Session& s, std::string& text, int32_t e, std::string_view label) {
  int32_t pos = e, m1 = 0, m2 = 0, s1 = 0, s2 = 0;
  if (!icolonj(text, pos, m1, m2) || !icolonj(text, pos, s1, s2)) return KOutcome::failed;
  // Numbers below 1 and reversed ranges name nothing.
  if (m1 < 1 || s1 < 1 || m2 < m1 || s2 < s1) return KOutcome::failed;
  if (m2 > s.kstore.nk) {
    s.to_pvc(" ZIRADORE Kcoeff error: Only " + f::I0(s.kstore.nk) + " coefficient vectors available.");
    return KOutcome::failed;
  }
  if (s2 > s.n) {
    s.to_pvc(" ZIRADORE KsigmaK' error: Only " + f::I0(s.n) + " variance components defined.");
    return KOutcome::failed;
  }
  return ksigmak(s, m1, m2 - m1 + 1, s1, s2, label) ? KOutcome::done : KOutcome::ended;
}

bool ksigmak(Session& s, int32_t m1, int32_t nm, int32_t s1, int32_t s2, std::string_view label) {
  const KStore& k = s.kstore;
  // 1. S must be a whole lower triangle.
  const int32_t n = s2 - s1 + 1;
  const int32_t e = static_cast<int32_t>(std::sqrt(static_cast<float>(2 * n)));
  if (e * (e + 1) / 2 != n) {
    s.to_pvc(" Ziradore M = k S k' error: S matrix not of valid size/shape: US with " + f::I0(e) + " rows");
    return false;
  }
  // 2. Blocks of the length of vector m1.
  const int32_t len = k.length(m1);
  if (len < 1 || e % len != 0) {
    s.to_pvc(" Ziradore M = k S k' error: " + f::I0(e) + " rows in S not a multple of " + f::I0(len) +
             " elements in k.");
    return false;
  }
  const int32_t q = e / len;
  const bool diag = s.diagonal >= 1;
  const int64_t rows = static_cast<int64_t>(q) * nm;
  if (!s.room_for(diag ? rows : rows * (rows + 1) / 2)) return false;

  // 4. The header.
  const std::string K(k.labels[static_cast<size_t>(m1 - 1)].trimmed());
  const std::string S(s.label(s1).trimmed());
  const std::string fl = f::I0(len);
  int32_t columns = 0;
  if (q == 1 && nm == 1) {
    s.to_pvc(" Calculating k S k'  where k is " + K + " and S is " + S);
  } else if (q == 1 && !diag) {
    s.to_pvc(" Calculating k_m S k_n'  for " + f::I0(nm) + " row vectors (k, " + K + "...) ");
    s.to_pvc(f::X(27) + "and matrix S (" + S + ")");
    s.to_pvc(f::X(19) + "m   n");
    columns = 2;
  } else if (q == 1) {
    s.to_pvc(" Calculating k_m S k_m'  for " + f::I0(nm) + " row vectors (k, " + K + "...) ");
    s.to_pvc(f::X(27) + "and matrix S (" + S + ")");
    s.to_pvc(f::X(19) + "m");
    columns = 1;
  } else if (nm == 1 && !diag) {
    s.to_pvc(" Calculating k S_ij k'  where k (" + K + ") is applied");
    s.to_pvc(f::X(23) + "to each (" + fl + "x" + fl + ") block (ij) of S (" + S + ")");
    s.to_pvc(f::X(19) + "i   j");
    columns = 2;
  } else if (nm == 1) {
    s.to_pvc(" Calculating k S_ii k'  where k (" + K + ") is applied");
    s.to_pvc(f::X(23) + "to each diagonal block (ii) of S (" + S + ")");
    s.to_pvc(f::X(19) + "i");
    columns = 1;
  } else if (!diag) {
    const std::string r = f::I0(static_cast<int64_t>(nm) * q);
    s.to_pvc(" Calculating k_m S_ij k_n'  where " + f::I0(nm) + " row vectors (k, " + K + "...) ");
    s.to_pvc(f::X(23) + "are applied to each (" + fl + "x" + fl + ") block (ij) of S (" + S + "...)");
    s.to_pvc(f::X(23) + "giving lower triangle of (" + r + "x" + r + ") result.");
    s.to_pvc(f::X(17) + "i m j n");
    columns = 4;
  } else {
    const std::string r = f::I0(static_cast<int64_t>(nm) * q);
    s.to_pvc(" Calculating k_m S_ii k_m'  where " + f::I0(nm) + " row vectors (k, " + K + ") ");
    s.to_pvc(f::X(23) + "are applied to each diagonal block (ii) of S (" + S + "...)");
    s.to_pvc(f::X(23) + "giving the diagonal of the (" + r + "x" + r + ") result.");
    s.to_pvc(f::X(19) + "i   m");
    columns = 2;
  }

  // 5-6. Element ((i, m), (j, n)) of the lower triangle (or the diagonal),
  // rows in the order of i, then m.
  auto comp = [&](int32_t r, int32_t c) { return s1 - 1 + r * (r - 1) / 2 + c; };
  auto km = [&](int32_t vec, int32_t a) { return k.value(m1 + vec - 1, a); };
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t m = 1; m <= nm; ++m)
      for (int32_t j = 1; j <= i; ++j)
        for (int32_t nn = 1; nn <= (j < i ? nm : m); ++nn) {
          if (diag && (j != i || nn != m)) continue;
          const int32_t N = s.n;
          s.clear_coef(N + 1);
          for (int32_t a = 1; a <= len; ++a)
            for (int32_t b = 1; b <= len; ++b) {
              if (i > j) {
                s.coef(comp((i - 1) * len + a, (j - 1) * len + b)) += km(m, a) * km(nn, b);
              } else if (a > b) {
                s.coef(comp((i - 1) * len + a, (i - 1) * len + b)) += km(m, a) * km(nn, b) + km(m, b) * km(nn, a);
              } else if (a == b) {
                s.coef(comp((i - 1) * len + a, (i - 1) * len + a)) += km(m, a) * km(nn, a);
              }
            }
          vccalc(s, CalcType::linear, 0, 0, 0);
          s.label(s.n) = label;
          const double var = s.V(s.n, s.n);
          const char* note = var < 0 ? " Negative!" : "";
          std::string idx;
          if (columns == 0) idx = f::X(8);
          else if (columns == 1) idx = f::I(q == 1 ? m : i, 4) + f::X(4);
          else if (columns == 2 && q == 1) idx = f::I(m, 4) + f::I(nn, 4);
          else if (columns == 2 && nm == 1) idx = f::I(i, 4) + f::I(j, 4);
          else if (columns == 2) idx = f::I(i, 4) + f::I(m, 4);
          else idx = f::I(i, 2) + f::I(m, 2) + f::I(j, 2) + f::I(nn, 2);
          s.to_pvc(f::I(s.n, 4) + " " + f::A(label, 12) + idx + f::X(2) + f::G(s.v(s.n), 14, 5) +
                   f::G(signed_root(var), 14, 5) + f::A(note, 10));
          xmlvpr(s.n, label, s.v(s.n), signed_root(var), note);
        }
  return true;
}

}  // namespace ziradore
