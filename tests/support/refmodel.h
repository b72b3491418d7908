// The dense reference mixed model against which the numerical core is
// checked.
//
// A linear mixed model
//
//     y = X b + Z_1 u_1 + ... + Z_m u_m + e,   var(u_j) = G_j,  var(e) = R,
//
// is held with every matrix dense and every quantity the assembly,
// absorption, working variables, AI matrix and scores produce is computed
// from it by plain dense algebra (Cholesky by LAPACK through
// foundation/lapack.h).  Nothing here uses the code under test, so a test
// compares the sparse machinery with an independent answer.
//
// Records and missing values.  The model holds every record, in record
// order; a record whose response is kv::kMissing is left out of all the
// algebra (its rows and columns of X, Z and R are dropped before anything is
// formed).  So a multivariate residual with missing traits is written as the
// full Kronecker product over units and traits, and the dense algebra works
// on the submatrix of the present records, whose inverse is what a
// per-pattern inverse gives.
//
// Variance parameters.  theta(k), k = 1..K, are numbered from 1.  Every G_j
// and R is a Structure: an optional scale parameter times the Kronecker
// product of its components, the last component varying fastest (levels of
// a two-component structure of orders n1, n2: (i1 - 1) n2 + i2).  Each
// parameter enters exactly one component or scale, so dV/dtheta_k is formed
// by the product rule on a single factor.
//
// Equation numbering (the one the equation area uses): equation 1 is the
// response, equations 2..1+p the columns of X, then the columns of Z_1,
// Z_2, ... in order.  Fit::m is the augmented matrix in that numbering.
//
// What Fit holds (n = present records, p = columns of X, q = columns of all
// Z, K = parameters):
//   xz       n x (p+q)    W = [X Z], the design of the mixed-model equations
//   rinv     n x n        R^-1 of the present records
//   ginv     q x q        blockdiag(G_j^-1)
//   c        (p+q)^2      C = W'R^-1 W + blockdiag(0_p, G^-1)
//   m        (1+p+q)^2    [y W]'R^-1[y W] + blockdiag(0_{1+p}, G^-1): what the
//                         assembled equation area holds (lower triangle used)
//   rhs      p+q          W'R^-1 y
//   sol      p+q          C^-1 rhs: fixed-effect estimates then predictions
//   cinv     (p+q)^2      C^-1
//   logdet_c, logdet_r, logdet_g   log-determinants (log|G| = sum of log|G_j|)
//   ypy      y'Py = y'R^-1 y - sol'rhs
//   v, vinv  n x n        V = Z G Z' + R and its inverse
//   p        n x n        P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1
//   loglik   -1/2 (log|C| + log|R| + log|G| + y'Py)        (the MME form)
//   loglik_projection     -1/2 (log|V| + log|X'V^-1 X| + y'Py), y'Py = y'P y
//                         (the same number by the projection form; no
//                         constant term 2 pi in either)
//   dv[k-1]  n x n        dV/dtheta_k
//   wv       n x K        the AI algorithm's working variables: column k is
//                         dV/dtheta_k P y
//   wpw      K x K        W'PW of the working variables (the AI matrix is
//                         1/2 W'PW before any residual scaling)
//   score    K            closed-form REML score -1/2 tr(P dV_k) +
//                         1/2 y'P dV_k P y
//
// Finite differences: loglik_fd(model, k, h) is the central difference of
// the dense REML log-likelihood with respect to theta_k with step h; it
// checks score (and anything derived from it) without the closed form.
//
// Canned models (canned()): small seeded models covering the structures the
// core must handle; each is cheap enough for a sanitizer build.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvref {

// ---------------------------------------------------------------------------
// Dense rectangular matrices, column-major, indexed from 1.

struct Mat {
  int rows = 0, cols = 0;
  std::vector<double> v;
  Mat() = default;
  Mat(int r, int c, double fill = 0.0) : rows(r), cols(c), v(size_t(r) * size_t(c), fill) {}
  double& operator()(int i, int j) { return v[size_t(j - 1) * rows + (i - 1)]; }
  double operator()(int i, int j) const { return v[size_t(j - 1) * rows + (i - 1)]; }
  static Mat identity(int n, double d = 1.0);
  static Mat diagonal(const std::vector<double>& d);
  static Mat column(const std::vector<double>& x);
};

Mat operator*(const Mat& a, const Mat& b);  // by dgemm
Mat operator+(const Mat& a, const Mat& b);
Mat operator-(const Mat& a, const Mat& b);
Mat scaled(const Mat& a, double s);
Mat transpose(const Mat& a);
Mat kron(const Mat& a, const Mat& b);  // (i_a - 1) rows(b) + i_b
Mat blockdiag(const std::vector<Mat>& blocks);
Mat hcat(const Mat& a, const Mat& b);
// Rows and columns picked by 1-based index lists.
Mat select(const Mat& a, const std::vector<int>& rows, const std::vector<int>& cols);
Mat select_rows(const Mat& a, const std::vector<int>& rows);
double trace(const Mat& a);
double maxabs(const Mat& a);
double maxabs_diff(const Mat& a, const Mat& b);  // infinity when shapes differ

// Symmetric positive-definite kernels (dpotrf/dpotri); log-determinant is
// NaN and the inverse all NaN when the matrix is not positive definite.
double logdet_spd(const Mat& a);
Mat inverse_spd(const Mat& a);

// Packed lower triangle by rows, element (i, j), j <= i, at i(i-1)/2 + j.
std::vector<double> pack_lower(const Mat& a);

// ---------------------------------------------------------------------------
// Seeded random numbers (splitmix64; the same stream on every platform).

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next();
  double uniform();  // [0, 1)
  double uniform(double a, double b);
  double normal();   // Box-Muller
  int below(int n);  // 0 .. n-1
};

// ---------------------------------------------------------------------------
// Pedigrees and the numerator relationship matrix.

// Animal i (1-based) with sire and dam, 0 when unknown; parents always come
// before their offspring.
struct Animal {
  int sire = 0, dam = 0;
};
// n animals of which the first `founders` have unknown parents; the others
// get random parents from the animals before them (sometimes one unknown,
// and close matings happen, so some animals are inbred).
std::vector<Animal> random_pedigree(int n, int founders, uint64_t seed);
// A by Henderson's tabular rules: A(i,i) = 1 + A(s,d)/2, A(i,j) = (A(j,s) +
// A(j,d))/2 for j < i, unknown parents contributing 0.
Mat relationship(const std::vector<Animal>& ped);
// Inbreeding coefficients A(i,i) - 1.
std::vector<double> inbreeding(const Mat& a);

// ---------------------------------------------------------------------------
// Structures.

// One factor of a Kronecker product.
struct Component {
  enum class Kind {
    identity,  // I_n, no parameter
    fixed,     // a known matrix (a relationship matrix, diag(1/weights)), no parameter
    us,        // unstructured: n(n+1)/2 parameters from `first`, packed lower by rows
    diag,      // diagonal: n parameters from `first`
    ar1,       // correlation rho^|i-j|: one parameter `first`
    xfa,       // Lambda Lambda' + diag(psi) over n traits, nfac factors: psi_1..psi_n
               // then Lambda by columns from `first`; singular when the zero
               // psi are more than the factors make up for
  };
  Kind kind = Kind::identity;
  int n = 0;
  int first = 0;  // first parameter (1-based), 0 for none
  int nfac = 0;   // Kind::xfa
  Mat known;      // Kind::fixed

  static Component identity(int n);
  static Component fixed(Mat m);
  static Component us(int n, int first);
  static Component diag(int n, int first);
  static Component ar1(int n, int param);
  static Component xfa(int n, int nfac, int first);

  int nparams() const;
  bool owns(int k) const { return nparams() > 0 && k >= first && k < first + nparams(); }
  Mat matrix(const std::vector<double>& theta) const;
  // d matrix / d theta_k (all zeros when the component does not own k).
  Mat derivative(const std::vector<double>& theta, int k) const;
};

// scale (theta(scale), or 1 when scale is 0) times the Kronecker product of
// the components in order.
struct Structure {
  int scale = 0;
  std::vector<Component> comps;
  int order() const;
  Mat matrix(const std::vector<double>& theta) const;
  Mat derivative(const std::vector<double>& theta, int k) const;
  bool owns(int k) const;
};

// ---------------------------------------------------------------------------
// The model.

struct RandomTerm {
  Mat z;        // records x q
  Structure g;  // of order q
  std::string name;
};

struct Model {
  std::vector<double> theta;  // theta[k-1] is parameter k
  std::vector<double> y;      // every record; kv::kMissing marks a missing response
  Mat x;                      // records x p
  std::vector<RandomTerm> terms;
  Structure r;  // over every record, in record order
  int ntr = 1;  // traits per unit (records of a unit are consecutive)
  std::string name;

  int nrec() const { return int(y.size()); }
  int p() const { return x.cols; }
  int q() const;  // columns of all Z
  int neq() const { return 1 + p() + q(); }
  int nparams() const { return int(theta.size()); }
  // First equation of term j (1-based): 1 + p + columns of the earlier terms + 1.
  int term_first_eq(int j) const;
  std::vector<int> present() const;  // 1-based records whose response is not missing
  // Record r's design row in the equation numbering: (1, y_r) first, then the
  // non-zero entries of its X and Z rows in ascending equation order.
  std::vector<std::pair<int, double>> design_row(int r) const;
};

struct Fit {
  Mat xz, rinv, ginv, c, m, cinv, v, vinv, p, wv, wpw;
  std::vector<double> y, rhs, sol, score;
  std::vector<Mat> dv;
  double logdet_c = 0, logdet_r = 0, logdet_g = 0, logdet_v = 0, logdet_xvx = 0;
  double ypy = 0, ypy_projection = 0, loglik = 0, loglik_projection = 0;
};

// Everything at model.theta, or at the given theta.  When a G is singular
// (an XFA with zero psi) only the marginal quantities are formed (V, P,
// working variables, W'PW, scores, the projection log-likelihood): c, cinv,
// ginv and sol are left empty and logdet_g, logdet_c and loglik are NaN.
Fit fit(const Model& model);
Fit fit(const Model& model, const std::vector<double>& theta);
// The dense REML log-likelihood alone (MME form; the projection form when a
// G is singular).
double loglik(const Model& model, const std::vector<double>& theta);
// Central difference (L(theta + h e_k) - L(theta - h e_k)) / 2h.
double loglik_fd(const Model& model, int k, double h);

// ---------------------------------------------------------------------------
// Building blocks for models.

// Intercept followed by p - 1 standard-normal covariates.
Mat random_fixed(int nrec, int p, Rng& rng);
// One-hot design of nrec records on q levels; with cover every level gets a
// record first (nrec >= q), the rest are random.  level[r-1] receives the level.
Mat random_factor(int nrec, int q, Rng& rng, std::vector<int>* level = nullptr, bool cover = true);
// y = X b + noise with b and the noise standard normal (the response only
// needs to be generic).
std::vector<double> random_response(const Mat& x, Rng& rng, double noise = 1.0);

enum class Canned {
  scalar_diag,    // G = s2u I (one term), R = s2 I
  weighted_diag,  // as scalar_diag with R = s2 diag(1/w), weights 0.5..2
  us_term,        // random intercept and slope per group: G = US(2) x I_q
  ar1_term,       // G = s2u AR1(rho) over the levels
  pedigree_term,  // G = s2a A, A from a 20-animal pedigree (some without records)
  two_terms,      // a scalar term and an AR1 x I term, R = s2 I
  ar1xar1,        // field layout 6 x 7 plots, R = s2 AR1(rho_r) x AR1(rho_c), scalar term
  bivariate_us,   // two traits, missing responses, G = US(2) x I_q, R = I x US(2)
  bivariate_ped,  // two traits, missing responses, G = US(2) x A, R = I x US(2)
};
Model canned(Canned which, uint64_t seed = 1);
// A canned model (seed 3) with its parameters moved off their generating
// values (parameter k of n scaled by 1 + 0.07 k/n), so that no score is
// zero by construction.
Model canned_away(Canned which);
// Every canned model, for tests that loop over them.
std::vector<Canned> all_canned();
const char* canned_name(Canned which);

}  // namespace kvref
