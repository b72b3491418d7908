// Sorting and trimming a pedigree file.
//
// aipsrt reads a pedigree file (identity, sire, dam and the rest of each
// line), keeps one record per distinct identifier, merges repeated lines,
// reports contradictions, gives parents without a line of their own a base
// row and writes the file again with every parent above its progeny, named
// after the pedigree with ".SRT" added.  With a trim specification it first
// cuts the pedigree down to the identities named in a trim file and their
// ancestors and writes ".TRM" instead.
//
// Before: nothing (it is given file names and options).  After: on 0 the
// written file is complete and its name replaces the pedigree name; on 1
// nothing is written (an older file of that name is left as it was) and the
// listing says why.  Everything the sort holds lives in the sorter's own
// vectors; the caller's workspace size only decides the capacity rule, and
// with it when the table is started again three times as large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

// Longest pedigree file name, the written name included.
inline constexpr size_t kPedNameMax = 200;
// Pedigree and trim-file lines are cut here; tails are kept to kPedTail
// characters and written to kPedTailOut (up to their first blank).
inline constexpr size_t kPedLine = 1072;
inline constexpr size_t kPedTail = 256;
inline constexpr size_t kPedTailOut = 240;

struct PedigreeSortRequest {
  std::string pedigree;       // in: the file to sort; out (result 0): the written file
  int32_t header = 0;         // header lines (!SKIP), copied unchanged
  int32_t skipwords = 0;      // !CSK: leading fields dropped from each comma-separated line
  int32_t comma = 0;          // !CSV; set here when the name holds ".csv"/".CSV"
  int32_t groups = 0;         // genetic groups: the first lines define them
  int32_t repeat = 0;         // !REP: duplicate lines accepted silently
  int32_t keep = -1;          // !KEEP generations for trimming, -1 none (above 30: none)
  std::string trim;           // the pedigree line from !TRI or !PRU on; else no trimming
  int64_t workspace = 0;      // the caller's workspace in 8-byte words (capacity rule)
  int32_t msgstream = 6;      // screen-and-listing messages; 19 turns on debugging lines
  bool upcase = false;        // identifiers compared in upper case (!UP, !CA)
};

// One identity: the fields of the sort's table.  Record 1 is the unknown
// parent "0"; records are numbered in the order identifiers are first met.
struct IdentityRecord {
  int32_t queued = 0;  // 1 once in the parent queue
  int32_t sire = 1;    // record of the sire (1 = unknown)
  int32_t dam = 1;     // record of the dam; negative once written, -1 dropped by the trim
  int32_t text = 0;    // first word of the identifier in the text store
  int32_t len = 0;     // identifier length in 8-character words
  int32_t tail = 0;    // > 0: text-store word of its own tail; < 0 first met as a sire; 0 as a dam
  int32_t queue = 0;   // its position in the parent queue (PedigreeSorter::queue_), 0 none
  int32_t mark = 0;    // data mark: 1 has data, 2.. distance to data (trim)
};

class PedigreeSorter {
 public:
  explicit PedigreeSorter(PedigreeSortRequest& req);
  int32_t run();  // 0 written, 1 failed

 private:
  struct Fields {
    std::string id, sire, dam, tail;
  };
  enum class Pass { done, full, failed };

  // Opening and the capacity rule.
  bool read_trim_spec();
  Pass read_pedigree();
  bool allocate_text_store();
  // One line.
  bool readline(std::string& line, Fields& f);
  Pass take_line(const std::string& raw, Fields& f);
  // The table.
  int32_t qfind(std::string_view id) const;
  int32_t find_words(const uint64_t* words, int32_t count, uint64_t hash) const;
  void prefetch(uint64_t hash, int32_t count) const;
  int32_t insert(std::string_view id, int32_t sire, int32_t dam, int32_t tail);
  void rehash(size_t slots);
  int32_t store_text(std::string_view text);
  std::string gettag(int32_t word, int32_t chars) const;
  std::string ident(int32_t r) const;
  std::string_view ident_text(int32_t r) const;  // the identifier, trailing blanks cut
  void enqueue(int32_t r);
  // Trimming.
  bool read_trim_file();
  bool trim_order();
  void trim_distances();
  void trim_reduce();
  void trim_report();
  bool trim_failed();
  // Writing.
  bool write_all(const std::vector<int32_t>& first);
  std::string writetag(int32_t r) const;
  void writetag(int32_t r, std::string& row) const;  // the same, into row
  void write_row(int32_t r);
  void report_loop(const std::vector<int32_t>& left);
  int32_t fail_formed();
  void both(const std::string& text);

  PedigreeSortRequest& req_;
  std::string name_;          // the pedigree file
  std::string out_;           // the written file
  std::string spec_;          // trim specification as used
  std::string trimfile_;
  int32_t f_ = 0;             // trim field (0: no trimming)
  int32_t trimhead_ = 0;
  bool keepbases_ = false;
  int32_t limit_ = 1000;      // largest data mark kept
  int64_t w_ = 0, c_ = 0;     // capacity rule (records)
  std::vector<IdentityRecord> rec_;   // rec_[0] unused
  std::vector<char> inqueue_;         // rec_[r].queued, kept apart so that the check stays in cache
  std::vector<char> text_;            // text store, 8-character words from word 1
  int64_t textcap_ = 0;               // words
  // The look-up: open addressing over slots holding an identifier's first
  // 8-character word, its record and its hash, so that most probes and most
  // matches need neither the record nor the text store.
  struct Slot {
    uint64_t word = 0;    // first word of the blank-padded identifier
    int32_t rec = 0;      // record, 0 for an empty slot
    uint32_t hash = 0;    // hash of the whole padded identifier, its low byte the word count
  };
  std::vector<Slot> slots_;
  size_t filled_ = 0;
  int shift_ = 64;        // 64 - log2 of the slot count
  std::vector<int32_t> queue_;        // parent queue: record numbers, queue_[0] unused
  std::vector<int32_t> order_;        // trim order
  std::vector<int32_t> place_;        // trim placement / single child
  std::vector<std::string> headers_;
  std::string row_;                   // the row being written
  std::string line_;                  // the line being split
  std::string v1_, v2_;
  int32_t lines_ = 0, errors_ = 0, dups_ = 0, respec_ = 0;
  int32_t groups_end_ = 1;            // last group record
  int32_t removed_ = 0;
  int32_t written_rows_ = 0, queue_rows_ = 0, marked_rows_ = 0;
  bool notice_blank_ = false, notice_commas_ = false;
  bool opened_in_ = false, opened_out_ = false, opened_trim_ = false;
};

}  // namespace kv

// The pedigree sort (and trim) of req; returns 0 when the file was written
// and req.pedigree names it, 1 when it failed (the caller's fault 300).
int32_t aipsrt(kv::PedigreeSortRequest& req);
