# SPDX-License-Identifier: GPL-3.0-or-later
# Built hardened like Debian's own packages (dpkg-buildflags with hardening
# on): relocations read-only and bound at start, and the checked ("fortified")
# libc calls wherever the code is optimised (they need optimisation, so a
# Debug tree goes without). Sanitizer and fuzz builds keep their own checks.
add_link_options(-Wl,-z,relro -Wl,-z,now)
if(NOT BMU_SANITIZE AND NOT BMU_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
