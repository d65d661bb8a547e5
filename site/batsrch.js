// The fields that the chosen comparison ignores are shown so and left out
// of the request (they come last, so the others keep their positions).
(function () {
  var form = document.getElementById("batch");
  function show() {
    var selector = form.querySelector("input[name=selector]:checked").value;
    var month = selector !== "1", time = selector === "4";
    form.bmonth.disabled = !month;
    form.btime.disabled = !time;
    document.getElementById("bmonth-note").hidden = month;
    document.getElementById("btime-note").hidden = time;
  }
  form.addEventListener("change", show);
  show();
})();
