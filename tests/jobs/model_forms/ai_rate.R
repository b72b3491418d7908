## Why some model-form fits stop short of the REML optimum under the default stopping rule.
## Near the optimum the average-information (AI) iteration moves the error e of the parameters as
## e <- (I - AI^-1 H) e, H the observed information (minus the Hessian of the REML log-likelihood);
## the eigenvalues of I - AI^-1 H are its linear rates (invariant under reparameterisation).  This
## script forms AI_ij = y'P V_i P V_j P y / 2 and H (central differences) by dense algebra at the
## optimum of reference.R and prints those eigenvalues.  Run once in this folder, with wheat.dat
## copied from ../wheat_spatial:  OMP_NUM_THREADS=1 Rscript ai_rate.R
reml <- function(y, X, V) { R <- chol(V); Xi <- backsolve(R, X, transpose = TRUE); yi <- backsolve(R, y, transpose = TRUE)
  C <- crossprod(Xi); r <- yi - Xi %*% solve(C, crossprod(Xi, yi))
  -0.5 * (2 * sum(log(diag(R))) + determinant(C)$modulus[1] + sum(r^2)) }
rates <- function(job, y, X, Vof, dV, th) {
  f <- function(p) reml(y, X, Vof(p))
  o <- optim(th, f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-15, maxit = 2000, parscale = abs(th) + 0.05))
  th <- o$par; m <- length(th); V <- Vof(th); Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi); Py <- drop(P %*% y)
  D <- lapply(seq_len(m), function(i) drop(dV(th, i) %*% Py)); PD <- lapply(D, function(d) drop(P %*% d))
  AI <- outer(seq_len(m), seq_len(m), Vectorize(function(i, j) 0.5 * sum(D[[i]] * PD[[j]])))
  h <- pmax(abs(th), 0.05) * 1e-4; H <- matrix(0, m, m)
  for (i in 1:m) for (j in 1:m) { a <- diag(m)[i, ] * h[i]; b <- diag(m)[j, ] * h[j]
    H[i, j] <- -(f(th + a + b) - f(th + a - b) - f(th - a + b) + f(th - a - b)) / (4 * h[i] * h[j]) }
  ev <- Re(eigen(diag(m) - solve(AI, H))$values)
  cat(sprintf("# %-7s LogL %.7g; rates of the AI iteration (eigenvalues of I - AI^-1 H): %s\n", job, o$value,
              paste(sprintf("%.3f", ev[order(-abs(ev))]), collapse = " ")))
}
## Distance models on spat.csv: V = s2 (gamma I + phi^D), parameters (s2, gamma, phi).
sp <- read.csv("spat.csv"); ns <- nrow(sp); Xs <- cbind(1, sp$cov1)
dx <- abs(outer(sp$x, sp$x, "-")); dy <- abs(outer(sp$y, sp$y, "-"))
dist_rates <- function(job, D, th) rates(job, sp$z, Xs, function(p) p[1] * (p[2] * diag(ns) + p[3]^D),
  function(p, i) switch(i, p[2] * diag(ns) + p[3]^D, p[1] * diag(ns), p[1] * D * p[3]^(D - 1)), th)
dist_rates("iexp2", dx + dy, c(0.648, 0.0899, 0.1898))
dist_rates("ieuc2", sqrt(dx^2 + dy^2), c(0.6446, 0.1030, 0.1268))
dist_rates("igau2", dx^2 + dy^2, c(0.5282, 0.3209, 0.02179))
dist_rates("exp1", dx, c(0.12475, 4.811, 0.04537))
## exp(fac(y)), one coordinate in y (not a row: from its start values the program ends at the boundary,
## spatial variance towards 0, LogL -30.4026, "LogL not converged" after !MAXIT 50).  Dense REML from five
## starts finds units 0.671921, spatial 0.0930581, phi 0.782607, LogL -29.6421; the AI iteration is
## unstable there (started at those values it moves away, the units ratio 7.217, 7.216, 7.230, 7.160).
dist_rates("expy", dy, c(0.0931, 7.217, 0.7826))
## Factor analytic over 4 environments on met.csv: G = l l' + diag(psi) per variety, residual s2.
met <- read.csv("met.csv"); Xm <- model.matrix(~ factor(env), met); Zv <- model.matrix(~ 0 + factor(env), met[met$variety == 1, ])
blk <- function(B) { V <- matrix(0, nrow(met), nrow(met)); for (v in 1:30) { i <- which(met$variety == v); V[i, i] <- B }; V }
rates("fa", met$yield, Xm, function(p) blk(Zv %*% (tcrossprod(p[1:4]) + diag(p[5:8])) %*% t(Zv) + p[9] * diag(8)),
  function(p, i) { E <- matrix(0, 4, 4); if (i <= 4) { E[i, ] <- p[1:4]; E <- E + t(E) } else if (i <= 8) E[i - 4, i - 4] <- 1
    if (i == 9) diag(nrow(met)) else blk(Zv %*% E %*% t(Zv)) }, c(1.19, 0.76, 1.17, 0.85, 0.24, 0.60, 0.18, 0.17, 0.92))
## AR1 x AR1 over the wheat block: V = s2 AR1(r) x AR1(c), parameters (s2, r, c).
wh <- read.table("wheat.dat", header = TRUE)
ar1 <- function(r, k) r^abs(outer(1:k, 1:k, "-")); dar1 <- function(r, k) { d <- abs(outer(1:k, 1:k, "-")); d * r^pmax(d - 1, 0) }
rates("ar1ar1", wh$yield, matrix(1, 80), function(p) p[1] * kronecker(ar1(p[2], 10), ar1(p[3], 8)),
  function(p, i) switch(i, kronecker(ar1(p[2], 10), ar1(p[3], 8)), p[1] * kronecker(dar1(p[2], 10), ar1(p[3], 8)),
                        p[1] * kronecker(ar1(p[2], 10), dar1(p[3], 8))), c(27, 0.342, 0.033))
