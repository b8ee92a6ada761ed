-- The entry "main" of the app: /entry?app=hello&author=ID&entry=main answers this as JSON.
return {answer = "yes"}
