## Data of the residual-section rows of the model-form matrix (run once with R 4.2.2 in this folder:
## Rscript make_sections.R).  All synthetic and small; the records of the sites interleave so that the
## sections are not contiguous in the data file.
wr <- function(d, f) write.csv(d, f, row.names = FALSE, quote = FALSE, na = "NA")

## sect2.csv: two sites (labels; B, the second level in sorted order, is met first), 26 and 22 records,
## residual variances 1 and 6, 9 random varieties (variance 1.5) shared by the sites, a covariate x.
set.seed(20261218)
n <- c(26, 22); s <- rep(1:2, n); v <- sample(1:9, sum(n), TRUE); x <- round(rnorm(sum(n), 5, 1.5), 2)
y <- 12 + c(0, 1.5)[s] + 0.6 * x + rnorm(9, 0, sqrt(1.5))[v] + rnorm(sum(n), 0, sqrt(c(1, 6)[s]))
d <- data.frame(site = c("A", "B")[s], variety = v, x = x, y = round(y, 3))
d <- d[sample(nrow(d)), ]; first <- which(d$site == "B")[1]; d <- d[c(first, seq_len(nrow(d))[-first]), ]
wr(d, "sect2.csv")

## sect3.csv: three sites coded 1..3, 20, 16 and 18 records, residual variances 0.5, 2 and 5,
## 10 random varieties (variance 1).
set.seed(20261219)
n <- c(20, 16, 18); s <- rep(1:3, n); v <- sample(1:10, sum(n), TRUE)
y <- 8 + c(0, -1, 2)[s] + rnorm(10)[v] + rnorm(sum(n), 0, sqrt(c(0.5, 2, 5)[s]))
d <- data.frame(site = s, variety = v, y = round(y, 3))
wr(d[sample(nrow(d)), ], "sect3.csv")

## sectar.csv: two trials on grids of different size, 6 rows x 5 columns and 5 rows x 8 columns,
## each with its own variance and AR1 x AR1 correlation (trial 1: 2, 0.5, 0.3; trial 2: 4, 0.3,
## 0.6), 8 random varieties (variance 1) shared by the trials.  The records are written trial 2
## first, each trial in field order.
set.seed(20261220)
ar1 <- function(r, k) r^abs(outer(1:k, 1:k, "-"))
grid <- function(trial, nr, nc, s2, rr, rc) {
  g <- expand.grid(col = 1:nc, row = 1:nr)[, 2:1]
  e <- drop(t(chol(s2 * kronecker(ar1(rr, nr), ar1(rc, nc)))) %*% rnorm(nr * nc))
  data.frame(trial = trial, row = g$row, col = g$col, e = e)
}
d <- rbind(grid(1, 6, 5, 2, 0.5, 0.3), grid(2, 5, 8, 4, 0.3, 0.6))
d$variety <- sample(1:8, nrow(d), TRUE)
d$y <- round(30 + c(0, 3)[d$trial] + rnorm(8)[d$variety] + d$e, 3)
wr(rbind(d[d$trial == 2, ], d[d$trial == 1, ])[, c("trial", "row", "col", "variety", "y")], "sectar.csv")
