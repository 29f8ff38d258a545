# A component table as velmora_components writes it, for a tree that breaks it in every
# way the check knows.
set(VELMORA_ORDER "base;mid;top")
set(VELMORA_PACKAGE_NAMES "threads;openssl;boost;png")
set(VELMORA_USES_base "")
set(VELMORA_PACKAGES_base "threads")
set(VELMORA_USES_mid "base")
set(VELMORA_PACKAGES_mid "boost;png")
set(VELMORA_USES_top "base;mid")
set(VELMORA_PACKAGES_top "openssl")
set(VELMORA_PACKAGE_HEADERS_threads [==[]==])
set(VELMORA_PACKAGE_HEADERS_openssl [==[^(openssl/|boost/asio/ssl)]==])
set(VELMORA_PACKAGE_HEADERS_boost [==[^boost/]==])
set(VELMORA_PACKAGE_HEADERS_png [==[^png\.h$]==])
