## Reference values of the residual-section rows of the model-form matrix (sect2, sect3, sectar), run
## once with R 4.2.2 in this folder after make_sections.R:
##   OMP_NUM_THREADS=1 Rscript sections_reference.R
## Its output is appended to reference.txt.  Dense exact REML: V formed in full, the REML
## log-likelihood (without -(n - p)/2 log(2 pi), as the program prints it) maximised with optim from
## several starts.  Then Kenward-Roger denominator df with the weights W = inverse of the average
## information (AI_ij = 0.5 y'P V_i P V_j P y, V_i = dV/dtheta_i): for each fixed term, in the model of
## the terms up to and including it (the incremental Wald table), V held at the REML estimates,
##   P_i = -X'V^-1 V_i V^-1 X, Phi = (X'V^-1 X)^-1, Theta = L'(L Phi L')^-1 L,
##   A1 = sum W_ij tr(Theta Phi P_i Phi) tr(Theta Phi P_j Phi), A2 = sum W_ij tr(Theta Phi P_i Phi Theta Phi P_j Phi),
## and the moments of Kenward and Roger (1997) give DenDF m = 4 + (l + 2) / (l rho - 1).
## Every one-df term is cross-checked by a Satterthwaite df 2 v^2 / (g' W g), v = var(L b), g its
## derivative in the parameters by central differences (the "#" lines).
out <- function(job, key, v) cat(sprintf("%s.%s = %.9g\n", job, key, v))
maxit <- function(f, starts) {
  best <- NULL
  for (s in starts) {
    o <- optim(s, f, method = "BFGS", control = list(fnscale = -1, maxit = 3000, reltol = 1e-15))
    o <- optim(o$par, f, method = "Nelder-Mead", control = list(fnscale = -1, maxit = 4000, reltol = 1e-15))
    o <- optim(o$par, f, method = "BFGS", control = list(fnscale = -1, maxit = 3000, reltol = 1e-15))
    if (is.null(best) || o$value > best$value) best <- o
  }
  best
}
reml_dense <- function(y, X, V) {
  R <- tryCatch(chol(V), error = function(e) NULL); if (is.null(R)) return(-1e300)
  yi <- backsolve(R, y, transpose = TRUE); Xi <- backsolve(R, X, transpose = TRUE)
  C <- crossprod(Xi); R2 <- chol(C)
  b <- backsolve(R2, backsolve(R2, crossprod(Xi, yi), transpose = TRUE)); r <- yi - Xi %*% b
  -0.5 * (2 * sum(log(diag(R))) + 2 * sum(log(diag(R2))) + sum(r^2))
}
kr <- function(L, W, Xr, Vi, Vd) {
  Phi <- solve(t(Xr) %*% Vi %*% Xr); l <- nrow(L); q <- length(Vd)
  Th <- t(L) %*% solve(L %*% Phi %*% t(L)) %*% L
  G <- lapply(Vd, function(D) Th %*% Phi %*% (-t(Xr) %*% Vi %*% D %*% Vi %*% Xr) %*% Phi)
  A1 <- A2 <- 0
  for (i in 1:q) for (j in 1:q) {
    A1 <- A1 + W[i, j] * sum(diag(G[[i]])) * sum(diag(G[[j]]))
    A2 <- A2 + W[i, j] * sum(diag(G[[i]] %*% G[[j]]))
  }
  B <- (A1 + 6 * A2) / (2 * l); g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
  den <- 3 * l + 2 * (1 - g); c1 <- g / den; c2 <- (l - g) / den; c3 <- (l + 2 - g) / den
  E <- 1 / (1 - A2 / l); Vs <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
  rho <- Vs / (2 * E^2)
  4 + (l + 2) / (l * rho - 1)
}
## One fitted model: parameters th (natural scale), V(th), its derivatives Vd(th); X with its term
## assignment asg (0-based, in the program's order of the dense terms).
report <- function(job, y, X, asg, terms, Vf, Vdf, th, ll, names) {
  n <- length(y); V <- Vf(th); Vi <- solve(V); Vd <- Vdf(th); np <- length(th)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  AI <- matrix(0, np, np)
  for (i in 1:np) for (j in 1:np) AI[i, j] <- 0.5 * drop(t(y) %*% P %*% Vd[[i]] %*% P %*% Vd[[j]] %*% P %*% y)
  W <- solve(AI)
  grad <- sapply(1:np, function(i) -0.5 * (sum(P * Vd[[i]]) - drop(t(y) %*% P %*% Vd[[i]] %*% P %*% y)))
  cat(sprintf("# %s: n %d, rank X %d, max |REML score| %.1e\n", job, n, ncol(X), max(abs(grad))))
  for (i in 1:np) out(job, names[i], th[i])
  out(job, "LogL", ll)
  sat <- character(0)
  for (k in seq_along(terms)) {
    cols <- which(asg <= k - 1); Xr <- X[, cols, drop = FALSE]; tc <- which(asg[cols] == k - 1)
    L <- matrix(0, length(tc), length(cols)); L[cbind(seq_along(tc), tc)] <- 1
    out(job, paste0("DenDF.", terms[k]), kr(L, W, Xr, Vi, Vd))
    if (length(tc) == 1) {
      v <- function(t) solve(t(Xr) %*% solve(Vf(t)) %*% Xr)[tc, tc]
      g <- sapply(1:np, function(i) { h <- 1e-5 * max(abs(th[i]), 1e-3); e <- replace(numeric(np), i, h)
        (v(th + e) - v(th - e)) / (2 * h) })
      sat <- c(sat, sprintf("%s %.4f", terms[k], 2 * v(th)^2 / drop(t(g) %*% W %*% g)))
    }
  }
  cat(sprintf("# %s Satterthwaite (one-df terms): %s\n", job, paste(sat, collapse = ", ")))
}

## --- sect2: y ~ mu site x !r variety, residual at(site).units (two sections) ---
d <- read.csv("sect2.csv"); n <- nrow(d)
s <- factor(d$site, levels = c("A", "B")); X <- cbind(1, s == "B", d$x); asg <- c(0, 1, 2)
ZZ <- tcrossprod(outer(d$variety, 1:9, "==") * 1); S <- lapply(levels(s), function(l) diag(as.numeric(s == l)))
Vd <- function(th) c(list(ZZ), S); Vf <- function(th) Reduce(`+`, Map(`*`, th, Vd(th)))
f <- maxit(function(p) reml_dense(d$y, X, Vf(exp(p))), list(c(0, 0, 0), c(1, -1, 2), c(-1, 1, 0)))
report("sect2", d$y, X, asg, c("mu", "site", "x"), Vf, Vd, exp(f$par), f$value, c("variety", "R_A", "R_B"))

## --- sect3: y ~ mu site !r variety, residual at(site).units (three sections) ---
d <- read.csv("sect3.csv"); n <- nrow(d)
X <- cbind(1, d$site == 2, d$site == 3); asg <- c(0, 1, 1)
ZZ <- tcrossprod(outer(d$variety, 1:10, "==") * 1); S <- lapply(1:3, function(l) diag(as.numeric(d$site == l)))
Vd <- function(th) c(list(ZZ), S); Vf <- function(th) Reduce(`+`, Map(`*`, th, Vd(th)))
f <- maxit(function(p) reml_dense(d$y, X, Vf(exp(p))), list(c(0, 0, 0, 0), c(1, -1, 1, 2), c(-1, 0, 0, 1)))
report("sect3", d$y, X, asg, c("mu", "site"), Vf, Vd, exp(f$par), f$value, c("variety", "R_1", "R_2", "R_3"))

## --- sectar: y ~ mu trial !r variety, residual at(trial).ar1(row).ar1(col), grids 6 x 5 and 5 x 8 ---
## Parameters: variety, then per trial its variance s2 and the row and column correlations; V is block
## diagonal over the trials, each block s2 AR1(row) x AR1(col) over the trial's records in field order.
d <- read.csv("sectar.csv"); n <- nrow(d)
X <- cbind(1, d$trial == 2); asg <- c(0, 1)
ZZ <- tcrossprod(outer(d$variety, 1:8, "==") * 1)
ar1 <- function(r, k) r^abs(outer(1:k, 1:k, "-"))
dar1 <- function(r, k) { a <- abs(outer(1:k, 1:k, "-")); ifelse(a == 0, 0, a * r^pmax(a - 1, 0)) }
blk <- lapply(1:2, function(t) which(d$trial == t))
for (t in 1:2) stopifnot(all(order(d$row[blk[[t]]], d$col[blk[[t]]]) == seq_along(blk[[t]])))
dims <- lapply(blk, function(b) c(max(d$row[b]), max(d$col[b])))
embed <- function(t, M) { A <- matrix(0, n, n); A[blk[[t]], blk[[t]]] <- M; A }
Vd <- function(th) {
  o <- list(ZZ)
  for (t in 1:2) {
    k <- 1 + 3 * (t - 1); s2 <- th[k + 1]; rr <- th[k + 2]; rc <- th[k + 3]; nr <- dims[[t]][1]; nc <- dims[[t]][2]
    o <- c(o, list(embed(t, kronecker(ar1(rr, nr), ar1(rc, nc))), embed(t, s2 * kronecker(dar1(rr, nr), ar1(rc, nc))),
                   embed(t, s2 * kronecker(ar1(rr, nr), dar1(rc, nc)))))
  }
  o
}
Vf <- function(th) { D <- Vd(th); th[1] * D[[1]] + th[2] * D[[2]] + th[5] * D[[5]] }
tr <- function(p) c(exp(p[1]), exp(p[2]), tanh(p[3]), tanh(p[4]), exp(p[5]), tanh(p[6]), tanh(p[7]))
f <- maxit(function(p) reml_dense(d$y, X, Vf(tr(p))), list(c(0, 0, 0.3, 0.3, 1, 0.3, 0.3), c(-1, 1, 0, 0, 0, 0, 0), c(0.5, 0.5, 0.6, -0.2, 1.5, 0.5, 0.8)))
report("sectar", d$y, X, asg, c("mu", "trial"), Vf, Vd, tr(f$par), f$value,
       c("variety", "R_1", "rho_row_1", "rho_col_1", "R_2", "rho_row_2", "rho_col_2"))
