// A GRM line with !HINV after a pedigree line, run through the built
// program: the GRM is read and inverted, the H-inverse formed from the
// pedigree's A-inverse and listed with its weights, and _Hinv.sgiv written.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The 12-animal pedigree of the pedigree jobs: identity, sire, dam.
const std::vector<std::array<int, 3>> kPed = {{1, 0, 0}, {2, 0, 0},  {3, 0, 0},  {4, 1, 2},  {5, 1, 2},   {6, 3, 4},
                                              {7, 3, 5}, {8, 6, 7},  {9, 4, 7},  {10, 8, 9}, {11, 8, 5}, {12, 10, 11}};

TEST(HinverseJobs, GrmLineWithHinvFormsTheHInverse) {
  kvtest::JobFolder job;
  job.copy_from("tests/jobs/pedigree_line");
  std::string ped;
  for (const auto& l : kPed) ped += std::to_string(l[0]) + " " + std::to_string(l[1]) + " " + std::to_string(l[2]) + "\n";
  job.write("ped.txt", ped);
  // A GRM of animals 12, 9, 10 (in that order), diagonally dominant.
  job.write("geno.grm", "1 1 1.1\n2 1 0.2\n2 2 1.05\n3 1 0.3\n3 2 0.25\n3 3 1.2\n");
  job.write("ids.txt", "12\n9\n10\n");
  job.write("trial.kv",
            "!WORKSPACE 0.5\nH-inverse job\n animal !P\n yield\nped.txt\ngeno.grm !HINV ids.txt !OMEGA 0.8 !TAU 0.9\n"
            "trial.dat !SKIP 1\nyield ~ mu\n");
  const auto r = job.run({"trial"});
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, ": Hinv_geno.grm formed from NRM and geno.grm\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "as Hinv = Ainv + ( 0    0  //  0   0.900 Ginv - 0.800 Ai_22 )\n")) << kvr;
  EXPECT_TRUE(r.has("geno_Hinv.sgiv"));
  EXPECT_EQ(r.status, 0) << kvr;
}

}  // namespace
