// The pedigree, relationship-matrix and marker readers with the signatures
// the job driver calls them by while it reads the head of a job.
//
// Workspace arguments: x the workspace as reals, xi the same memory as 32-bit
// integers, u the workspace from word n/2 + 1 on (as reals, or as 32-bit
// integers where marked), n its length.  A reader that stores a block places
// it after workdp::kyxz (the last word in use) and leaves the mark on the
// block's last word.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/text.h"
#include "foundation/views.h"
#include "pedigree/giv.h"  // getgiv, called with these

// Reads the pedigree file named on the current job line.  nan (out): the
// number of pedigree identities; work: a 32-bit work value; the stream 27;
// smodel: the model print names; kyxz (in and out): the workspace mark;
// message: the job's folder prefix; listing: stream 7; namelen and
// messagelen: the text lengths 12 and 80.  Sets ifault above 0 when it fails.
void aipeda(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, int32_t& nan, int32_t& work,
            int32_t& pedalf, int32_t stream27, bool testmode, int32_t& nainv,
            kv::Fixed1<kv::Text<12>, 128>& smodel, int64_t& kyxz, int32_t& idbase, kv::Text<80>& message,
            int32_t& specialchar, int32_t listing, int32_t dvmdlu, int32_t& upcasetag, int32_t& ifault,
            int32_t namelen, int32_t messagelen);

// Reads the marker file named in alphacommon::binfle, with the qualifiers of
// the current line, into the marker store.  u: the upper half as 32-bit
// integers; labels: the table of level labels; one: the value 1.  status: 1
// failed.
void getmarkers(int32_t& status, kv::IntView xi, kv::IntView u, kv::RealView x, int64_t n,
                std::span<char> labels, int32_t one);

// Forms the genomic relationship matrix and its inverse from the marker
// store into the entries getmarkers registered (grm.cpp).  n: the
// workspace length in words.  Returns 1 when a matrix cannot be formed or
// inverted (the job cannot go on), 0 otherwise.
int32_t gblupgiv(kv::IntView xi, kv::RealView x, kv::IntView xi2, int64_t n);
