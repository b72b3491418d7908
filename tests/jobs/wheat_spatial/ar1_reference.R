## REML fit of yield ~ 1 with V = s2 * AR1(rho_r) over rows (x) AR1(rho_c) over columns,
## records in row-then-column order; dense algebra.
d <- read.table("wheat.dat", header = TRUE)
d <- d[order(d$row, d$col), ]
nr <- max(d$row); nc <- max(d$col)
ar1 <- function(n, r) r^abs(outer(1:n, 1:n, "-"))
fitgrid <- function(keep) {
  y <- d$yield[keep]; X <- matrix(1, sum(keep), 1); n <- length(y); p <- 1
  reml <- function(par) {
    s2 <- exp(par[1]); rr <- tanh(par[2]); rc <- tanh(par[3])
    V <- s2 * kronecker(ar1(nr, rr), ar1(nc, rc))[keep, keep]
    R <- tryCatch(chol(V), error = function(e) NULL); if (is.null(R)) return(-1e10); Xi <- backsolve(R, X, transpose = TRUE); yi <- backsolve(R, y, transpose = TRUE)
    XtX <- crossprod(Xi); b <- solve(XtX, crossprod(Xi, yi)); r <- yi - Xi %*% b
    -0.5 * (2 * sum(log(diag(R))) + determinant(XtX)$modulus + sum(r^2) + (n - p) * log(2 * pi))
  }
  best <- NULL
  for (st in list(c(3, 0.3, 0.3), c(4, 0.8, 0.1), c(3.5, 0.1, 0.8)))  {
    o <- optim(st, reml, method = "BFGS", control = list(fnscale = -1, reltol = 1e-15, maxit = 2000))
    if (is.null(best) || o$value > best$value) best <- o
  }
  cat(sprintf("records %d  variance %.7g  rho_row %.7g  rho_col %.7g  logL(REML) %.7f  program-convention %.7f\n",
              n, exp(best$par[1]), tanh(best$par[2]), tanh(best$par[3]), best$value,
              best$value + (n - p) / 2 * log(2 * pi)))
}
fitgrid(rep(TRUE, nrow(d)))
