## Denominator df of the incremental Wald F tests for distance ~ mu + age + Sex with a random intercept and
## slope per subject (US 2 x 2) and residual s2 I, at the REML fit: the Kenward-Roger moment matching of
## the variance of each term's estimate, by dense algebra on V.  Each term is tested in the model of itself
## and the terms before it (X = [1], [1 age], [1 age Sex]) at the full model's variance parameters;
## W is the inverse of the average-information matrix AI_ij = y'P V_i P V_j P y / 2 of the full model
## (the derivatives of each term's variance are weighted by it).  Run once in this folder:
##   OMP_NUM_THREADS=1 Rscript dendf.R
suppressMessages(library(lme4))
o <- read.csv("ortho.csv"); o$Subject <- factor(o$Subject); n <- nrow(o)
m <- lmer(distance ~ age + factor(Sex) + (age | Subject), o, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-2, rhoend = 1e-12)))
G <- VarCorr(m)$Subject; s2 <- sigma(m)^2
Z1 <- model.matrix(~ 0 + Subject, o); Z2 <- Z1 * o$age
Zs <- list(Z1, Z2); E <- function(i, j) { M <- matrix(0, 2, 2); M[i, j] <- M[j, i] <- 1; M }
ZGZ <- function(M) { V <- 0; for (i in 1:2) for (j in 1:2) if (M[i, j] != 0) V <- V + M[i, j] * Zs[[i]] %*% t(Zs[[j]]); V }
V <- ZGZ(G) + s2 * diag(n); Vi <- solve(V)
dV <- list(ZGZ(E(1, 1)), ZGZ(E(2, 1)), ZGZ(E(2, 2)), diag(n))       # G11, G21, G22, s2
Xf <- cbind(1, o$age, o$Sex == 2)
Pf <- Vi - Vi %*% Xf %*% solve(t(Xf) %*% Vi %*% Xf, t(Xf) %*% Vi); Py <- drop(Pf %*% o$distance)
D <- lapply(dV, function(M) drop(M %*% Py)); PD <- lapply(D, function(d) drop(Pf %*% d))
AI <- outer(1:4, 1:4, Vectorize(function(i, j) 0.5 * sum(D[[i]] * PD[[j]]))); W <- solve(AI)
kr <- function(X, k) {               # term = column k of X, one numerator df
  Phi <- solve(t(X) %*% Vi %*% X); L <- diag(ncol(X))[, k, drop = FALSE]
  Theta <- L %*% solve(t(L) %*% Phi %*% L) %*% t(L)
  Gu <- lapply(dV, function(M) Theta %*% Phi %*% (t(X) %*% Vi %*% M %*% Vi %*% X) %*% Phi)
  tr <- sapply(Gu, function(g) sum(diag(g)))
  A1 <- sum(W * outer(tr, tr)); A2 <- sum(W * outer(1:4, 1:4, Vectorize(function(i, j) sum(diag(Gu[[i]] %*% Gu[[j]])))))
  l <- 1; g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2); d <- 3 * l + 2 * (1 - g)
  c1 <- g / d; c2 <- (l - g) / d; c3 <- (l + 2 - g) / d; B <- (A1 + 6 * A2) / (2 * l); e <- 1 - A2 / l
  rho <- e^2 * (1 + c1 * B) / (l * (1 - c2 * B)^2 * (1 - c3 * B))
  gs <- sapply(dV, function(M) drop(t(L) %*% Phi %*% t(X) %*% Vi %*% M %*% Vi %*% X %*% Phi %*% L))
  c(KR = (l + 2) / (l * rho - 1) + 4, Satterthwaite = 2 * drop(t(L) %*% Phi %*% L)^2 / drop(t(gs) %*% W %*% gs))
}
r <- rbind(mu = kr(Xf[, 1, drop = FALSE], 1), age = kr(Xf[, 1:2], 2), Sex = kr(Xf, 3))
for (t in rownames(r)) cat(sprintf("DenDF %s = %.6f\n", t, r[t, "KR"]))
for (t in rownames(r)) cat(sprintf("# Satterthwaite df with the same W, %s: %.4f\n", t, r[t, "Satterthwaite"]))
