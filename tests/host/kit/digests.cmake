# sha256 of the committed test kit (the files beside this one). A test build
# gives the daemon these as its expected runtime digests:
#   -DZANDREL_RUNTIME_CRIU_SHA256=${ZANDREL_TEST_KIT_CRIU_SHA256} (and the other two)
# The host fixture's own test fails when a kit file changes without this file.
set(ZANDREL_TEST_KIT_CRIU_SHA256 "8ab6ad7d0f9a5c392e8b32133d7a9af9d345544111dfd8f0d765d6efcb0c40a7")      # criu -> /usr/lib/zandrel-vzcriu/criu
set(ZANDREL_TEST_KIT_WRAPPER_SHA256 "03df8eff0e00916a9d0a323ccf775275ccedf47e4ae4a311b268f04ac605b3e5")   # zandrel-vzcriu -> /usr/bin/zandrel-vzcriu
set(ZANDREL_TEST_KIT_KIT_CRIU_SHA256 "652e3a609a30e5e7571db6bdbb9fc45f60895f667d5287df4490f5845d7fd992")  # kit-criu -> /opt/zandrel-vzcriu-kit/bin/criu
