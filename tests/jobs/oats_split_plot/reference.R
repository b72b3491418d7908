## Reference values for oats.kv (tests/jobs/result_checks_jobs_test.cpp); "Rscript reference.R" prints the
## key = value lines of reference.txt (R 4.2.2).  The oats split plot (Yates 1935; data set Oats of nlme,
## nitro as a covariate) is balanced and its REML components are inside the parameter space, so the
## REML Wald test of Variety is the whole-plot F test of the stratified analysis of variance, on 2 and 10
## df, and the SED of two Variety predictions (at the mean nitro) is sqrt(2 MS(Block:Variety) / 24).
d <- read.csv("oats.csv"); d$Block <- factor(d$Block); d$Variety <- factor(d$Variety)
out <- function(key, v) cat(key, "=", format(v, digits = 12), "\n")
s <- summary(aov(yield ~ Variety + nitro + Error(Block/Variety), d))
wp <- s[["Error: Block:Variety"]][[1]]
f <- wp["Variety", "F value"]; ms <- wp["Residuals", "Mean Sq"]; den <- wp["Residuals", "Df"]
out("Variety F", f); out("Variety DenDF", den); out("Variety P", pf(f, 2, den, lower.tail = FALSE))
out("Variety P at DenDF + 1", pf(f, 2, den + 1, lower.tail = FALSE))
out("Variety SED", sqrt(2 * ms / 24))
