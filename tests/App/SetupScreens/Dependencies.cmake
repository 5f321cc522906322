# Included by tests / CMakeLists.txt with _exe naming this folder's test program: the
# screens' tests click and type through Qt Test.
tarnwick_screen_tests(${_exe})
