// plate_norm.h -- the form plates are compared in.
#ifndef QVPARKD_PLATE_NORM_H
#define QVPARKD_PLATE_NORM_H

#include <string>

namespace qvgw {

// Upper case (ASCII and full-width Latin), without spaces and separator
// dots: "京a·12 345" and "京A12345" are one plate.
std::string NormalisePlate(const std::string &utf8);

}  // namespace qvgw

#endif
