// Diagnostic tags: the short marks some routines print in front of a
// figure when they stop for want of room or report progress on a large
// problem.  Users quote them when they send in a listing, and the tests
// look for them, so the printed text never changes; the code uses the
// names below, and this table is the one place where a tag is written out.
// Each comment names the point that prints the tag and what follows it.
#pragma once

namespace kv::diagtag {

// REML iteration (reml/iteration.cpp, reml/workareas.cpp).
// The work areas leave too little room above the free top for five words
// per equation; followed by the free top, the top of W and the dense
// relationship reserve.
inline constexpr char kWorkAreasShort[] = "VITR_436";
// The patterns of missing traits would start below the bottom of W;
// followed by the pattern top and the free top.
inline constexpr char kPatternsBelowW[] = "VITR_457_LCODE";
// No room is left below the patterns of missing traits; followed by the
// free top that would be left.
inline constexpr char kNoRoomBelowPatterns[] = "VITR_512_LXFREE";
// No room for the weights (per pattern or per record); followed by the
// free top that would be left.
inline constexpr char kNoRoomForWeights[] = "VITR_551";
// The variance-structure models stopped; followed by their status.
inline constexpr char kStructureModelsFailed[] = "VITR_618";
// The rough estimate of the room the equations need exceeds the room below
// the equation codes; followed by the need and the room.
inline constexpr char kRoughCheck[] = "VITR_646 Rough Check of workspace required: ";
// The working variables do not get three times the room of one; followed
// by the room and the length of one.
inline constexpr char kWorkingVariablesShort[] = "VITR_1153";
// Detail trace of an equation order left in W by an earlier call; followed
// by its first ten entries.
inline constexpr char kOrderInPlace[] = "SPAT_290 LBEQAD";

// User messages (errors) when the equations outgrow the workspace: the
// ordering finds too little room for its work, or the working variables
// too little beside the factor.
inline constexpr char kMmeTooLargeForOrdering[] = "MME too large for workspace allocated_828";
inline constexpr char kMmeTooLargeForWorkingVariables[] = "MME too large for workspace allocated_1153";

// Progress on large problems.
// The numeric factorisation of a dense part of more than 46,000 equations
// has ended; followed by the last position of the factor.
inline constexpr char kLargeDenseFactorised[] = "XXAO_758";
// The symbolic factorisation of more than 40,000 equations has reached the
// equation that follows.
inline constexpr char kSymbolicProgress[] = "SHFE_2560";
// The blocked dense inversion of more than 46,000 rows starts; followed by
// the place of the matrix in its array, the place of its work space and
// the order.
inline constexpr char kLargeDenseInversion[] = "SMIGE_648";

// The AI absorption found a chain row whose factor pointer lies outside
// the factor; followed by the dense count, the row and the equation count.
inline constexpr char kChainPointerOutside[] = "AIWVA_579";

// Trellis plots: the allocation of the rank tables of integer level labels
// (a test can name it to make the allocation fail).
inline constexpr char kTrellisIntegerRanks[] = "PRT_5";

}  // namespace kv::diagtag
