/* ztio_c_probe: a C program linked against "RMZWriterR02.dll" that runs the ztio calls named on
 * its command line, in order, and prints one line per call: "<command> -> <result>". Texts are
 * ASCII (wide results are printed with '?' for anything else); null results print "(null)".
 *
 *   init                 initializeModuleManager        select[:<name>]   initializeExporter
 *   set:<name>           ztioSetExporter                byext:<ext>       ztioGetExporterByExtension
 *   setext:<ext>         ztioSetExporterByExtension     pass:<n>          ztioSetPass
 *   start:<path>         ztioStartStreamW               startA:<path>     ztioStartStreamA
 *   group:<flags>:<name> ztioAddGroupW                  cloud:<flags>:<name>  ztioAddCloudW (no transform)
 *   point:<x>,<y>,<z>    ztioAddPoint (rgb 1,2,3, intensity -5, no normal, class 2)
 *   null                 ztioAddNullPoint               meta:<name>=<value>   ztioSetMetaTagA
 *   end, discard, build  ztioEndStream, ztioDiscardStream, ztioBuildRMZFile
 *   error, errorW        ztioGetLastErrorA, ztioGetLastErrorW
 *   exporter, extension, passes, getpass, epsg   the current-only getters
 *   setepsg:<n>          ztioSetEPSGCode                wkt:<text>        ztioSetEPSGCodeFromWKT
 * Exit code 0, or 2 for a command it does not know.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kovrane/rmz_writer/ztio.h>

/* ASCII text widened; at most 511 characters. */
static const char16_t* Wide(const char* text, char16_t* buffer) {
  size_t i = 0;
  for (; text[i] != '\0' && i < 511; ++i) buffer[i] = (char16_t)(unsigned char)text[i];
  buffer[i] = 0;
  return buffer;
}

static void PrintWide(const char* command, const char16_t* text) {
  printf("%s -> ", command);
  if (text == NULL) {
    printf("(null)\n");
    return;
  }
  for (; *text != 0; ++text) putchar(*text < 128 ? (char)*text : '?');
  putchar('\n');
}

static int StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

int main(int argc, char** argv) {
  char16_t a[512], b[512];
  for (int i = 1; i < argc; ++i) {
    const char* c = argv[i];
    const char* arg = strchr(c, ':') != NULL ? strchr(c, ':') + 1 : "";
    if (strcmp(c, "init") == 0) {
      printf("%s -> %d\n", c, initializeModuleManager());
    } else if (strcmp(c, "select") == 0) {
      printf("%s -> %d\n", c, initializeExporter(NULL));
    } else if (StartsWith(c, "select:")) {
      printf("%s -> %d\n", c, initializeExporter(Wide(arg, a)));
    } else if (StartsWith(c, "set:")) {
      printf("%s -> %d\n", c, ztioSetExporter(Wide(arg, a)));
    } else if (StartsWith(c, "byext:")) {
      PrintWide(c, ztioGetExporterByExtension(Wide(arg, a)));
    } else if (StartsWith(c, "setext:")) {
      PrintWide(c, ztioSetExporterByExtension(Wide(arg, a)));
    } else if (StartsWith(c, "pass:")) {
      printf("%s -> %s\n", c, ztioSetPass(atoi(arg)) ? "true" : "false");
    } else if (StartsWith(c, "start:")) {
      printf("%s -> %d\n", c, ztioStartStreamW(Wide(arg, a)));
    } else if (StartsWith(c, "startA:")) {
      printf("%s -> %d\n", c, ztioStartStreamA(arg));
    } else if (StartsWith(c, "group:") || StartsWith(c, "cloud:")) {
      const char* name = strchr(arg, ':') != NULL ? strchr(arg, ':') + 1 : "";
      const uint32_t flags = (uint32_t)strtoul(arg, NULL, 10);
      const int result = c[0] == 'g' ? ztioAddGroupW(flags, Wide(name, a))
                                     : ztioAddCloudW(flags, Wide(name, a), NULL, 0, 0);
      printf("%s -> %d\n", c, result);
    } else if (StartsWith(c, "point:")) {
      double xyz[3] = {0, 0, 0};
      const uint8_t rgb[3] = {1, 2, 3};
      sscanf(arg, "%lf,%lf,%lf", &xyz[0], &xyz[1], &xyz[2]);
      printf("%s -> %d\n", c, ztioAddPoint(xyz, rgb, -5, NULL, 2));
    } else if (strcmp(c, "null") == 0) {
      printf("%s -> %d\n", c, ztioAddNullPoint());
    } else if (StartsWith(c, "meta:")) {
      char name[512];
      const char* equals = strchr(arg, '=');
      const size_t length = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
      snprintf(name, sizeof name, "%.*s", (int)length, arg);
      printf("%s -> %d\n", c, ztioSetMetaTagA(name, equals != NULL ? equals + 1 : ""));
    } else if (strcmp(c, "end") == 0) {
      printf("%s -> %d\n", c, ztioEndStream());
    } else if (strcmp(c, "discard") == 0) {
      printf("%s -> %d\n", c, ztioDiscardStream());
    } else if (strcmp(c, "build") == 0) {
      printf("%s -> %d\n", c, ztioBuildRMZFile());
    } else if (strcmp(c, "error") == 0) {
      const char* text = ztioGetLastErrorA();
      printf("%s -> %s\n", c, text != NULL ? text : "(null)");
    } else if (strcmp(c, "errorW") == 0) {
      PrintWide(c, ztioGetLastErrorW());
    } else if (strcmp(c, "exporter") == 0) {
      PrintWide(c, ztioGetExporter());
    } else if (strcmp(c, "extension") == 0) {
      PrintWide(c, ztioGetExporterFileExtension());
    } else if (strcmp(c, "passes") == 0) {
      printf("%s -> %d\n", c, ztioGetNumExporterPasses());
    } else if (strcmp(c, "getpass") == 0) {
      printf("%s -> %d\n", c, ztioGetPass());
    } else if (strcmp(c, "epsg") == 0) {
      printf("%s -> %d\n", c, ztioGetEPSGCode());
    } else if (StartsWith(c, "setepsg:")) {
      printf("%s -> %s\n", c, ztioSetEPSGCode(atoi(arg)) ? "true" : "false");
    } else if (StartsWith(c, "wkt:")) {
      printf("%s -> %d\n", c, ztioSetEPSGCodeFromWKT(Wide(arg, b)));
    } else {
      printf("%s -> unknown command\n", c);
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
