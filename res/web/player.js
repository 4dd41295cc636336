// The player pages' script. The media file is the page's query:
// "main_audio.html?/ORBIWEB/BOOK/folder/file". Only a path on this server is taken. The state is
// shown under the player and in the title ("playing", "ended", "error ...") for whoever watches
// the page.
(function () {
  var player = document.getElementById("player");
  var state = document.getElementById("state");
  function report(text) { state.textContent = text; document.title = text; }
  var address = "";
  try { address = decodeURIComponent(location.search.substring(1)); } catch (e) { address = ""; }
  if (address.charAt(0) !== "/" || address.charAt(1) === "/") { report("error: no media file"); return; }
  player.addEventListener("playing", function () { report("playing"); });
  player.addEventListener("ended", function () { report("ended"); });
  player.addEventListener("error", function () {
    report("error " + (player.error ? player.error.code : "?"));
  });
  player.src = address;
  var started = player.play();
  if (started && started.catch) started.catch(function (e) { if (!player.error) report("error " + e.name); });
})();
