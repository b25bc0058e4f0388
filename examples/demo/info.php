<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>PHP in the demo publication</title>
  <link rel="stylesheet" href="style.css">
</head>
<body>
  <h1>Answered by PHP <?php echo htmlspecialchars(PHP_VERSION); ?></h1>
  <p>Server name: <?php echo htmlspecialchars($_SERVER['SERVER_NAME'] ?? ''); ?></p>
  <p>Time of the request: <?php echo date('Y-m-d H:i:s'); ?></p>
  <p><a href="index.htm">Home</a></p>
</body>
</html>
