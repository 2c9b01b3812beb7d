/* The ztio interface of "RMZWriterR02.dll": plain C functions that feed groups, clouds and points
 * into the one current exporter plug-in.
 *
 * The library loads every "*.dll" at any depth under the folder "PointCloudExporters" beside its
 * own file (in the sorted order of the folder listing, depth first), calls each one's export
 * "GetModule" and keeps the records in load order. Nothing is ever unloaded, and no file is
 * loaded twice in a process. A plug-in file or a folder of them that its group or others may
 * write, or that belongs to another user than root or this process's user, is not loaded from,
 * nor is one with such a folder above it up to the root (a sticky folder such as /tmp aside) or
 * where its links lead; neither is a file that is no regular file or no whole library (its ELF
 * program headers or segments reaching past its end), nor one whose path is too long for a file
 * name. The reason goes to standard error once. Before a file is loaded, the line "loading
 * exporter plug-in <path>" goes to standard error, so that a plug-in that ends the process as it
 * loads is the last one named. Of two modules with one name or one file extension the first
 * loaded is used; one line on standard error names both.
 *
 * Results: 1 success; 2 no plug-in could be loaded (or a null or empty name for
 * ztioSetExporter, or an exception raised by the exporter: its text is then the last error);
 * 9 the module named (or "PointCloudExporterKovraneRMZ" by default) is not loaded; 10 its record
 * has no exporter; 11 ztioSetExporter's name is not among the modules loaded so far; any other
 * value is the exporter's own result. Functions marked "selects" first choose the default
 * exporter when none is current and return the selection's code when that fails; "current only"
 * functions answer the value shown when no exporter is current.
 *
 * Wide text is UTF-16 (char16_t); 8-bit text goes to the exporter's 8-bit operation unchanged.
 * A text is read up to its terminator, but never beyond 32767 units: a longer one (or one that
 * has no terminator there) is refused with 2 (null, or -1 for ztioSetEPSGCodeFromWKT) and one
 * short line on standard error, as is a path (ztioStartStreamW) holding a lone surrogate, which
 * no file name can carry.
 *
 * Text results (module names, extensions, last error texts) belong to the exporter: a last error
 * text stays valid until the next call that reaches the exporter, which may change or free it;
 * copy it before the next ztio call.
 *
 * Process-wide and unguarded: use from one thread at a time. Names on one line are one function.
 */
#ifndef RMZ_WRITER_ZTIO_H
#define RMZ_WRITER_ZTIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#include <uchar.h>
#endif

#define ZTIO_EXPORT __attribute__((visibility("default")))

/* The host's progress callback: the fraction done, from 0 to 1. */
typedef void (*ztioProgressCallback)(float fraction);

/* Loads the plug-ins unless some are loaded already: 1 when at least one is, else 2 (the folder
 * is searched again on the next call). */
ZTIO_EXPORT int initializeModuleManager(void);
/* 1 at once when an exporter is current (the name is not looked at); else loads the plug-ins and
 * makes the first module of that exact name current (null or empty: the default): 1, 2, 9, 10. */
ZTIO_EXPORT int initializeExporter(const char16_t* moduleName);
/* Replaces the current exporter by the named one among the modules loaded so far (it loads
 * nothing): 1; 2 for a null or empty name (nothing changes); 11 unknown (none is current then);
 * else initializeExporter's code. */
ZTIO_EXPORT int ztioSetExporter(const char16_t* moduleName);
/* Loads the plug-ins; the module name of the first exporter whose extension equals `extension`
 * ignoring case (null counts as empty), or null. */
ZTIO_EXPORT const char16_t* ztioGetExporterByExtension(const char16_t* extension);
/* Makes that exporter current and returns its name; null (and no change) when none matches. */
ZTIO_EXPORT const char16_t* ztioSetExporterByExtension(const char16_t* extension);

/* Forwarders; each selects. ztioStartStreamW writes "ztioStartStreamW initializeExporter..." on
 * standard output before the selection and again after a successful one. The path reaches the
 * exporter's startStream unchanged: a Windows-form path ("C:\out\scan.tzv", on Linux the file
 * /out/scan.tzv) or a POSIX one ("/out/scan.tzv"), as the caller gave it. */
ZTIO_EXPORT int ztioStartStream(const char16_t* path);
ZTIO_EXPORT int ztioStartStreamW(const char16_t* path);
ZTIO_EXPORT int ztioStartStreamA(const char* path);
ZTIO_EXPORT int ztioEndStream(void);
ZTIO_EXPORT int ztioDiscardStream(void);
ZTIO_EXPORT int ztioAddGroup(uint32_t flags, const char16_t* name);
ZTIO_EXPORT int ztioAddGroupW(uint32_t flags, const char16_t* name);
ZTIO_EXPORT int ztioAddGroupA(uint32_t flags, const char* name);
/* `transform`: 16 doubles, a 4 x 4 matrix in row-major order, or null. */
ZTIO_EXPORT int ztioAddCloud(uint32_t flags, const char16_t* name, const double* transform,
                             int32_t value1, uint32_t value2);
ZTIO_EXPORT int ztioAddCloudW(uint32_t flags, const char16_t* name, const double* transform,
                              int32_t value1, uint32_t value2);
ZTIO_EXPORT int ztioAddCloudA(uint32_t flags, const char* name, const double* transform,
                              int32_t value1, uint32_t value2);
/* `normal` may be null. */
ZTIO_EXPORT int ztioAddPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity,
                             const float normal[3], uint8_t classification);
ZTIO_EXPORT int ztioAddNullPoint(void);
ZTIO_EXPORT int ztioSetNormalQuality(float quality);
ZTIO_EXPORT int ztioSpatialFiltering(float spacing, uint32_t mode);
ZTIO_EXPORT int ztioSetMetaTag(const char16_t* name, const char16_t* value);
ZTIO_EXPORT int ztioSetMetaTagW(const char16_t* name, const char16_t* value);
ZTIO_EXPORT int ztioSetMetaTagA(const char* name, const char* value);
ZTIO_EXPORT int ztioSetUserMetaTag(const char16_t* name, const char16_t* value);
ZTIO_EXPORT int ztioSetUserMetaTagW(const char16_t* name, const char16_t* value);
ZTIO_EXPORT int ztioSetUserMetaTagA(const char* name, const char* value);
/* The current exporter's last error text ("" after a success); null when no exporter can be
 * selected. Valid until the next ztio call that reaches the exporter. */
ZTIO_EXPORT const char16_t* ztioGetLastError(void);
ZTIO_EXPORT const char16_t* ztioGetLastErrorW(void);
ZTIO_EXPORT const char* ztioGetLastErrorA(void);
ZTIO_EXPORT int ztioBuildRMZFile(void);
ZTIO_EXPORT int ztioSetCompressionTolerance(float tolerance);
ZTIO_EXPORT int ztioSetProgressCallback(ztioProgressCallback callback);
ZTIO_EXPORT int ztioSetProgressCallbackA(ztioProgressCallback callback);
ZTIO_EXPORT int ztioSetProgressCallbackW(ztioProgressCallback callback);

/* Current only. */
ZTIO_EXPORT const char16_t* ztioGetExporter(void);              /* null */
ZTIO_EXPORT const char16_t* ztioGetExporterFileExtension(void); /* null; no dot */
ZTIO_EXPORT int ztioGetNumExporterPasses(void);                 /* 0 */
ZTIO_EXPORT bool ztioSetPass(int pass);                         /* false; passes count from 1 */
ZTIO_EXPORT int ztioGetPass(void);                              /* 0 */
ZTIO_EXPORT bool ztioSetEPSGCode(int code);                     /* false */
ZTIO_EXPORT int ztioGetEPSGCode(void);                          /* 0 */
/* Sets the EPSG code of a coordinate system given as well-known text: the code set; -1 for text
 * that gives no valid coordinate system (the exporter is not called); 0 when no exporter is
 * current or no coordinate-system object can be made. */
ZTIO_EXPORT int ztioSetEPSGCodeFromWKT(const char16_t* wkt);

#ifdef __cplusplus
}
#endif

#endif /* RMZ_WRITER_ZTIO_H */
