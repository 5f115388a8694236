# The browser test of the set-up starts Chromium and Firefox twice each; a fresh Firefox
# profile alone has taken 25 s on a loaded machine.
list(APPEND TARVION_TEST_PROPERTIES TIMEOUT 600)
