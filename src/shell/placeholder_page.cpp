/*
 * Returns a fixed HTML page with its styles inline; the view points into a string literal, so it
 * stays valid for the whole run and nothing has to be freed.
 */
#include "shell/placeholder_page.h"

std::string_view placeholder_page_html() {
  return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vornak Termforgebox</title>
<style>
  html, body { margin: 0; height: 100%; font-family: sans-serif; background: #f4f6f8; color: #1f2933; }
  main { display: flex; height: 100%; align-items: center; justify-content: center; flex-direction: column; }
  h1 { font-weight: 600; margin: 0 0 .5em; }
</style>
</head>
<body>
<main>
  <h1>Vornak Termforgebox</h1>
  <p id="status">The page is being prepared.</p>
</main>
</body>
</html>
)HTML";
}
