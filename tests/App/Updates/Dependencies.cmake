# Included by tests / CMakeLists.txt with _exe naming this folder's test program: the
# screens' tests click and type through Qt Test.
tarnwick_screen_tests(${_exe})
# The feed server speaks TLS through OpenSSL's libssl.
target_link_libraries(${_exe} PRIVATE OpenSSL::SSL)
