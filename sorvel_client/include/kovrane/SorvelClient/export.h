// What SorvelClientR02.dll exports: the classes and functions marked SORVEL_CLIENT_EXPORT. The
// library is built with hidden visibility, so its other names stay inside it and no function a
// host program defines can take the place of one of its own.
#pragma once

#define SORVEL_CLIENT_EXPORT __attribute__((visibility("default")))
