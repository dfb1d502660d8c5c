# Turns the headers' plain comments into Doxygen's: the opening comment of
# a header describes the file, a // line before a declaration documents it,
# and a // after a declaration on its line documents that declaration.
1s|^// |/// \\file\n/// |
s|^\([[:space:]]*\)// |\1/// |
s|^\([[:space:]]*\)//$|\1///|
s|\([;,{]\)[[:space:]]*// |\1 ///< |
