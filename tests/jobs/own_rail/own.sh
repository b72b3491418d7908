#!/bin/sh
# The user's structure program of the OWN job tests: G = theta K over the six
# rails, K(i,j) = rho^|i-j| with rho from the file "rho" beside the job (0
# when there is none, so that K = I), written in the banded form (fourth
# field r: the first column of G, then of its derivative K).  The control
# value goes back as it came; $1 is the exchange files' stem.
rho=$(cat rho 2>/dev/null || echo 0)
awk -v rho="$rho" '
  NR == 1 { r = $1; np = $2; c = $3 }
  NR == 2 { th = $1; sub(/[Dd]/, "E", th); th += 0 }
  END {
    printf "%5d%5d%5d%5d\n", r, np, c, r
    printf "%14.7E\n", th
    for (k = 0; k < r; k++) printf "%14.7E%s", th * rho ^ k, (k % 6 == 5 || k == r - 1) ? "\n" : ""
    for (k = 0; k < r; k++) printf "%14.7E%s", rho ^ k, (k % 6 == 5 || k == r - 1) ? "\n" : ""
  }' "$1.own" > "$1.gdg"
