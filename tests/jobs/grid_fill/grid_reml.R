# Dense REML of y ~ 1 with the residual sigma2 AR1(rho_row) x AR1(rho_col)
# on the plots present of a field made up by a formula (the same formula as
# grid_fill_jobs_test.cpp), and the predictions of the plots left out.
# Prints the lines of reference.txt: Rscript grid_reml.R
field <- function(R, C, nmiss) {
  h <- function(r, c) ((r * 37 + c * 101 + r * c * 17) %% 61) - 30
  d <- expand.grid(col = 1:C, row = 1:R)[, c("row", "col")]
  d$y <- 50 + (2 * h(d$row, d$col) + h(d$row - 1, d$col) + h(d$row, d$col - 1)) / 10
  idx <- (27 + 23 * (0:(nmiss - 1))) %% (R * C)
  d$missing <- paste(d$row, d$col) %in% paste(idx %/% C + 1, idx %% C + 1)
  d
}
fit <- function(R, C, nmiss) {
  d <- field(R, C, nmiss)
  o <- d[!d$missing, ]
  n <- nrow(o); X <- matrix(1, n, 1)
  corr <- function(pr, pc, a, b) pr^abs(outer(a$row, b$row, "-")) * pc^abs(outer(a$col, b$col, "-"))
  # REML log-likelihood with sigma2 profiled out, without (n - 1)/2 log(2 pi)
  prof <- function(th) {
    pr <- tanh(th[1]); pc <- tanh(th[2])
    K <- corr(pr, pc, o, o); L <- chol(K)
    Ki <- chol2inv(L); XKX <- t(X) %*% Ki %*% X
    b <- solve(XKX, t(X) %*% Ki %*% o$y)
    e <- o$y - X %*% b; s2 <- drop(t(e) %*% Ki %*% e) / (n - 1)
    ll <- -0.5 * ((n - 1) * log(s2) + 2 * sum(log(diag(L))) + log(det(XKX)) + (n - 1))
    list(ll = ll, s2 = s2, b = drop(b), Ki = Ki, pr = pr, pc = pc)
  }
  best <- NULL
  for (s in list(c(0, 0), c(0.5, 0.5), c(-0.5, 0.5), c(0.5, -0.5), c(1, 1))) {
    op <- nlminb(s, function(t) -prof(t)$ll, lower = c(-3, -3), upper = c(3, 3),
                 control = list(rel.tol = 1e-14, x.tol = 1e-12, iter.max = 1000, eval.max = 2000))
    if (is.null(best) || op$objective < best$objective) best <- op
  }
  p <- prof(best$par)
  m <- d[d$missing, ]
  pred <- p$b + corr(p$pr, p$pc, m, o) %*% p$Ki %*% (o$y - p$b)
  key <- sprintf("%dx%d-%d", R, C, nmiss)
  cat(sprintf("%s %s = %.10g\n", key, c("sigma2", "rho_row", "rho_col", "mu", "LogL"),
              c(p$s2, p$pr, p$pc, p$b, p$ll)), sep = "")
  cat(sprintf("%s mv %d %d = %.10g\n", key, m$row, m$col, pred), sep = "")
}
fit(8, 8, 1)
fit(10, 10, 10)
