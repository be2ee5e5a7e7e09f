const http = require("http");

http
  .createServer((req, res) => {
    if (req.url === "/health") return res.end("ok\n");
    res.end(JSON.stringify({ items: [] }) + "\n");
  })
  .listen(8000);
