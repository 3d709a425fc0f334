/*
 * Defines library and scheme names as inline strings, so that source files including them share a
 * single object for each name.
 */
#pragma once

#include <string>

namespace orvane {

// Library names by which contexts are registered and named.
inline const std::string SEAL_LIBRARY_NAME = "SEAL";
inline const std::string HEAAN_LIBRARY_NAME = "HEaaN";
inline const std::string OPENFHE_LIBRARY_NAME = "OpenFHE";
inline const std::string PALISADE_LIBRARY_NAME = "PALISADE";
inline const std::string LATTIGO_LIBRARY_NAME = "Lattigo";
inline const std::string MOCKUP_LIBRARY_NAME = "Mockup";
inline const std::string EMPTY_LIBRARY_NAME = "Empty";

// Scheme names.
inline const std::string CKKS_SCHEME_NAME = "CKKS";
inline const std::string TFHE_SCHEME_NAME = "TFHE";
inline const std::string BGV_SCHEME_NAME = "BGV";
// Same text as MOCKUP_LIBRARY_NAME, so the string alone does not tell a library from a scheme;
// EMPTY_SCHEME_NAME and EMPTY_LIBRARY_NAME coincide likewise.
inline const std::string MOCKUP_SCHEME_NAME = "Mockup";
inline const std::string EMPTY_SCHEME_NAME = "Empty";

} // namespace orvane
