// The library's internal interface: allowed cameras (src/server/CameraAllowList.cpp).
// Nothing here is exported.
#ifndef QVPARK_SERVER_CAMERAALLOWLIST_H
#define QVPARK_SERVER_CAMERAALLOWLIST_H

#include "qvpark.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct sockaddr_in;
// The acceptor, for each accepted descriptor: true when the address is not
// allowed; the descriptor is then closed and the refusal reported.
bool CameraAllow_RefuseAddress(int fd, const struct sockaddr_in &peer);
// D frames in naming mode 2 (table lock held): true when the ID is not
// allowed; the record is then refused and its connection shut down.
bool CameraAllow_RefuseId(_IPCAMInfo *camera, const char *id);
// The environment's QVPARK_CAMERA_ALLOW.
void CameraAllow_ApplyEnvironment();

#endif  // QVPARK_SERVER_CAMERAALLOWLIST_H
