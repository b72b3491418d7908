// A data pass as the job set-up makes it, for tests: field lines and a data
// file (written by the test in the working folder) go through aidtin,
// initfll, rddata, aidtrn and rstore, and the stored records come back.
//
//   kvtest::WorkFolder folder;
//   kvtest::DataPass pass;
//   pass.options.csv = 1;
//   auto r = pass.run("y x !A\n", "data.csv", "1,a\n2,b\n");
//   // r.records[0] == {1, 1}; pass.label(1, 1) == "a"
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "datain/rddata.h"

namespace kvtest {

struct DataPassOptions {
  int64_t lenx = 1 << 20;          // workspace words
  int32_t maxfll = 4000;           // label slots (raised to what the job's labels need)
  int64_t integer_room = 200000;   // positions the integer label table may grow down by
  int32_t csv = 0;                 // workin::csv for the data file
  std::vector<int32_t> iform;      // workin::iform (fixed columns), empty for free reading
  int32_t nfilc = 0;               // text filter: field, text, exclude
  std::string select;
  int32_t excfilter = 0;
  std::vector<int32_t> mmatch;     // facode::mmatch (6 entries) for a data-line merge
  std::string merge_name;          // the merge file (opened on units::kMerge)
  std::string merge_text;
  rddata_detail::IdentifierTable* identifiers = nullptr;
  bool read_ahead = false;         // the data file read ahead where its layout allows
};

struct DataPassResult {
  int32_t definitions = -1;  // aidtin's result
  int32_t status = 0;        // the last status of rddata: 0 at the end, < 0 at a failed item
  int32_t read = 0;          // records read
  int32_t dropped = 0;       // records dropped by the transformations
  int32_t invalid = 0;       // records with status -1 from aidtrn
  int32_t made_missing = 0;  // aidtrn's count
  std::vector<std::vector<double>> records;   // the stored records, lbin values each
  std::vector<int32_t> statuses;              // rddata's status per record read
  std::vector<int32_t> extra;                 // extra lines per record read
  std::vector<int32_t> verdicts;              // workin::nselv per record read
  std::vector<std::string> lines;             // per record read: facode::lcount, the line's length and text
  bool ahead = false;                         // a reader ahead was made
  std::string rest;                           // what the data stream reads on after a failed record
  std::string listing;
  std::string screen;
};

class DataPass {
 public:
  DataPassOptions options;

  // fields: the lines after the title up to (not including) the data-file
  // line; data_name and data_text: the data file, written here.
  DataPassResult run(const std::string& fields, const std::string& data_name, const std::string& data_text);

  // Label of level j of list k after the pass (text or integer).
  std::string label(int32_t k, int32_t j) const;
  kv::RealView workspace() { return kv::RealView(x_.get(), options.lenx); }
  std::span<char> labels() { return labels_; }

 private:
  std::unique_ptr<double[]> x_;
  std::vector<char> labels_;
  std::vector<int32_t> index_;
};

}  // namespace kvtest
