// Reader dispatch of the data-file library: one table from file-type code
// (core/filetype.h) to the reader of that type.
//
// Every type the detection can give has one row: the reader that reads it;
// a stub for formats the library recognises but does not read (it reads
// nothing and fails with a message saying so); or, for formats whose reader
// is not part of this build yet, the message that the type is not read in
// this build.  A reader added later takes its row in openfile.cpp.
//
// Before: a load context with the load's options.  Leaves: the reader's
// result (its sheet, or its failure with a message naming the file).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

// Reads the file at `path` (whole, under the load's size limit) with the
// reader of `code`; a failure when the code has no reader.
ReadResult open_file(const std::string& path, int code, LoadContext& ctx);

// The format a code stands for ("" for a code without a row).
std::string_view file_type_name(int code);

// Puts `reader` in the row of `code` and returns the one it replaces (null
// for a row without a reader).  For tests, which plug in readers of their
// own; a null reader gives the row back its message.
Reader replace_reader(int code, Reader reader);

// Stubs of formats that are recognised but not read: each reads nothing and
// fails.
ReadResult read_dbf_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_wq1_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_sas_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_splus_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_splus_text_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_epi_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_gauss_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_matlab_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_spss_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_gis_shape_file(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_sas_transport_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_bmp_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_sasv8_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_mtp_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_weka_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_visualist_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_splus6_text_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_rdata_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_spss_pc_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_spss_portable_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_phase_binary_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_affy_bcel_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_affy_bcdf_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_affy_bchp_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_affy_tcel_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_affy_tcdf_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_affy_tchp_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_gzip_file(std::span<const std::byte>, std::string_view file_name, LoadContext&);
// For the compound-file reader: formats that can sit inside a compound file
// but are not read either.
ReadResult read_qpw_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
ReadResult read_sigmaplot_into_sheet(std::span<const std::byte>, std::string_view file_name, LoadContext&);
void zks_set_qpw_file(std::string_view file_name);
void zks_set_sigmaplot_file(std::string_view file_name);
void zks_set_wb3_file(std::string_view file_name);

}  // namespace kavrel::datafiles
