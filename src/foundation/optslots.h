// Named slots of the option tables: the integer settings workdp::aiopt and
// the real settings workdp::optvec that the data-line qualifiers fill, and
// the hold numbers workdp::cyhld kept from one cycle of a job to the next.
// Code reaches a slot by its name, never by its bare number.
#pragma once

namespace optslot {

// workdp::aiopt: integer settings of the analysis.
inline constexpr int kBend = 26;        // !BEN bending; 9 until its explanation is printed
inline constexpr int kNest = 28;        // !NEST factor number
inline constexpr int kLargeModel = 32;  // 15 for a large workspace or test mode, else 0
inline constexpr int kEm = 33;          // !EM / !PX updates
inline constexpr int kWvc = 34;         // !WVC
inline constexpr int kAiLoading = 38;   // !AIL
inline constexpr int kTolerance = 40;   // !TOL, first argument
inline constexpr int kTolerance2 = 41;  // !TOL, second argument
inline constexpr int kOut = 51;         // !OUT
inline constexpr int kThreads = 57;     // !MP thread count; 1 with !SP
inline constexpr int kAiWeights = 58;   // !AIW
inline constexpr int kSn = 61;          // !SN
inline constexpr int kWvr = 63;         // !WVR
inline constexpr int kFre = 64;         // !FRE
inline constexpr int kCma = 65;         // !CMA
inline constexpr int kCpm = 66;         // !CPM
inline constexpr int kCam = 67;         // !CAM

// workdp::optvec: real settings.
inline constexpr int kArLimit = 7;   // !ARL
inline constexpr int kYss = 8;       // !YSS
inline constexpr int kDfAdjust = 9;  // !ADJ
inline constexpr int kAiValue = 19;  // !AIV

// workdp::cyhld: what a held cycle keeps of the one before.
inline constexpr int kHeld = 1;          // the hold switch in force for this cycle
inline constexpr int kFactors = 2;       // facode::nfact
inline constexpr int kKyxz = 4;          // workdp::kyxz
inline constexpr int kLevelLists = 5;    // reord::nfll
inline constexpr int kPedigree = 6;      // workin::nan after the pedigree (2 or more: a pedigree)
inline constexpr int kPedigreeRead = 7;  // cleared when the pedigree has been read
inline constexpr int kHoldSwitch = 20;   // !CYCLE's hold switch (!H / !S)

}  // namespace optslot
