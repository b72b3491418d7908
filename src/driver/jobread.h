// Reading one cycle's job in its fixed order and handing it to the set-up
// and the analysis.
#pragma once

#include <cstdint>
#include <span>

#include "analysis/aiwork.h"
#include "datain/fields.h"
#include "datain/levellists.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/views.h"
#include "pedigree/standins.h"
#include "setup/aisetup.h"

// After the job driver's cycle start: fields, pedigree, relationship and
// marker lines, the data-file line, then aisetup and aiwork.  Returns 0 for
// a normal end of the cycle, 1 for the error exit (workin::ifault and
// workch::errtxt tell what failed).
int32_t read_and_run_job(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n);

// Gives back the table of alphanumeric level labels (end of a cycle that
// does not hold its data).
void release_label_table();

// The routines that read the head of a job and run it, reached through
// pointers so that tests can put fakes in their place; by default the
// routines of the data-input, pedigree, set-up and analysis subsystems.
namespace kv::jobhead {

using AidtinFn = int32_t (*)(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals);
using InitfllFn = void (*)(std::span<char> labels, int32_t lablength, int32_t maxfll, int32_t nfll,
                           kv::LevelListKeys& fllkey, int32_t lubdat);
using AipedaFn = void (*)(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, int32_t& nan,
                          int32_t& work, int32_t& pedalf, int32_t stream27, bool testmode, int32_t& nainv,
                          kv::Fixed1<kv::Text<12>, 128>& smodel, int64_t& kyxz, int32_t& idbase,
                          kv::Text<80>& message, int32_t& specialchar, int32_t listing, int32_t dvmdlu,
                          int32_t& upcasetag, int32_t& ifault, int32_t namelen, int32_t messagelen);
using GetgivFn = void (*)(int32_t& status, int32_t lubdat, kv::IntView u, kv::IntView xi, int64_t& kyxz,
                          kv::RealView x, kv::RealView drvec, int64_t n);
using GetmarkersFn = void (*)(int32_t& status, kv::IntView xi, kv::IntView u, kv::RealView x, int64_t n,
                              std::span<char> labels, int32_t one);
using GblupgivFn = int32_t (*)(kv::IntView xi, kv::RealView x, kv::IntView xi2, int64_t n);
using SetupFn = void (*)(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk,
                         kv::IntView xik, kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one);
using WorkFn = int32_t (*)(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk,
                           kv::IntView xik, kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one);

inline AidtinFn aidtin = &::aidtin;
inline InitfllFn initfll = &::initfll;
inline AipedaFn aipeda = &::aipeda;
inline GetgivFn getgiv = &::getgiv;
inline GetmarkersFn getmarkers = &::getmarkers;
inline GblupgivFn gblupgiv = &::gblupgiv;
inline SetupFn aisetup = &::aisetup;
inline WorkFn aiwork = &::aiwork;

// Puts the default routines back.
inline void restore() {
  aidtin = &::aidtin;
  initfll = &::initfll;
  aipeda = &::aipeda;
  getgiv = &::getgiv;
  getmarkers = &::getmarkers;
  gblupgiv = &::gblupgiv;
  aisetup = &::aisetup;
  aiwork = &::aiwork;
}

}  // namespace kv::jobhead
