// The prediction trellis plot run through the built program: the effort
// table of the stool trial (Devore 2000; data set ergoStool of the R package
// nlme), Type on the x-axis and the nine subjects conditioning three panels
// a page, with -HG21 writes three page PNGs, and the SAVEPLOT copy is the
// last of them byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/harness.h"
#include "support/png_ink.h"

namespace {

TEST(TrellisJobs, PagePngsAndTheSaveplotCopy) {
  unsetenv("DISPLAY");  // no page may wait for a key
  kvtest::JobFolder job;
  job.copy_from("tests/jobs/predict_plot");
  const auto r = job.run({"-HG21", "trial"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("savePlot=\"saved.png\""), std::string::npos) << r.out;
  // Statement 1, pages 1 to 3 of 3.
  for (const char* page : {"trial_1_1.png", "trial_1_2.png", "trial_1_3.png"}) {
    ASSERT_TRUE(r.has(page)) << page;
    const kvtest::PngPage png = kvtest::PngPage::from_bytes(r.files.at(page));
    ASSERT_TRUE(png.ok()) << page;
    EXPECT_EQ(png.width(), 1024) << page;
    EXPECT_EQ(png.height(), 768) << page;
  }
  EXPECT_FALSE(r.has("trial_1_4.png"));
  ASSERT_TRUE(r.has("saved.png"));
  EXPECT_TRUE(r.files.at("saved.png") == r.files.at("trial_1_3.png"));
}

}  // namespace
