# Hosts of the provider. The defaults are placeholders under the reserved
# .example domain; a packager sets the provider's real hosts.
set(KAVREL_DEFAULT_ROOT_DOMAIN "api.norvale.example" CACHE STRING "Root domain of the cloud API (DefaultRootDomain)")
set(KAVREL_DEFAULT_INTERNAL_ENDPOINT "kavra.internal.api.norvale.example" CACHE STRING "Endpoint written by config init (DefaultInternalEndpoint)")
set(KAVREL_DEFAULT_BACKUP_ENDPOINT "kavra.backup.api.norvale.example" CACHE STRING "Backup cloud API endpoint (DefaultBackupEndpoint)")
set(KAVREL_ZUB_DOMAIN "zub.norvale.example" CACHE STRING "Primary object storage domain")
set(KAVREL_ZUB_ALT_DOMAIN "zub-alt.norvale.example" CACHE STRING "Alternative object storage domain")
set(KAVREL_ZUB_ACCELERATE_SUFFIX "zub-accelerate.norvale.example" CACHE STRING "Accelerated object storage endpoint suffix")
set(KAVREL_ZUB_SERVICE_HOST "service.zub.norvale.example" CACHE STRING "Object storage service-level host")
set(KAVREL_ZUB_FOURTH_LABEL "zub" CACHE STRING "Fourth service label of object storage hosts")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/kavrel/build_settings.h @ONLY)
add_library(kavrel_build_settings INTERFACE)
add_library(kavrel::build_settings ALIAS kavrel_build_settings)
target_include_directories(kavrel_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
