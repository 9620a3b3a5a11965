// jwk-parse.cpp: (filled in by its issue)
